// ClientCore's receives. A receive is an awaitable, not a Future: it takes its item when the task
// awaiting it resumes. A Future would hold the item from the moment it completes, and a time-out
// that cancels the task before it resumes would throw the item away with it. A receive that finds
// nothing for it waits for its turn in the queue's line (see rt::Queue, "Turns") on a Future that
// carries no item, so whatever cancels it, the item stays queued for the next receiver.
#include "py/receive.hpp"

#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/runtime/runtime.hpp"
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/client_core.hpp"
#include "py/errors.hpp"
#include "py/pyjson.hpp"
#include "py/ref.hpp"

namespace quvo::py {

using client::ClientShared;

namespace {

PyTypeObject* g_receive_type = nullptr;
PyTypeObject* g_iterator_type = nullptr;

// --- items to Python --------------------------------------------------------------------------

// Built item by item rather than from a format: this runs once per event.
PyObject* event_tuple(ClientShared& s, const client::EventRecord& r) {
  Ref payload = r.payload ? Ref::steal(json_to_python(*r.payload)) : Ref::borrow(Py_None);
  if (!payload) return nullptr;
  Ref command = Ref::steal(text_to_python(r.command));
  Ref status = Ref::steal(PyLong_FromLong(r.status));
  Ref code = Ref::steal(PyLong_FromLong(r.error_code));
  Ref desc = Ref::steal(text_to_python(s.settings.describe(r.error_code)));
  if (!command || !status || !code || !desc) return nullptr;
  PyObject* tuple = PyTuple_New(5);
  if (!tuple) return nullptr;
  PyTuple_SetItem(tuple, 0, command.release());  // steals
  PyTuple_SetItem(tuple, 1, status.release());
  PyTuple_SetItem(tuple, 2, code.release());
  PyTuple_SetItem(tuple, 3, desc.release());
  PyTuple_SetItem(tuple, 4, payload.release());
  return tuple;
}

PyObject* raw_text(ClientShared&, const client::Text& t) {
  return PyUnicode_FromStringAndSize(t->data(), static_cast<Py_ssize_t>(t->size()));
}

PyObject* lifecycle_tuple(ClientShared&, const client::LifecycleNotice& n) {
  using K = client::LifecycleNotice::Kind;
  switch (n.kind) {
    case K::Connected: return Py_BuildValue("(sO)", "connected", Py_None);
    case K::Disconnected:
      return Py_BuildValue("(ss#)", "disconnected", n.reason.data(), static_cast<Py_ssize_t>(n.reason.size()));
    case K::Stopped: return Py_BuildValue("(sO)", "stopped", Py_None);
  }
  Py_RETURN_NONE;
}

struct EventSource {
  using Item = client::EventRecord;
  static rt::Queue<Item>& queue(ClientShared& s) { return s.event_queue; }
  static constexpr auto build = event_tuple;
  static bool ends_iteration(const Item&) { return false; }
};
struct RawSource {
  using Item = client::Text;
  static rt::Queue<Item>& queue(ClientShared& s) { return s.raw_queue; }
  static constexpr auto build = raw_text;
  static bool ends_iteration(const Item&) { return false; }
};
struct LifecycleSource {
  using Item = client::LifecycleNotice;
  static rt::Queue<Item>& queue(ClientShared& s) { return s.lifecycle_queue; }
  static constexpr auto build = lifecycle_tuple;
  static bool ends_iteration(const Item& n) { return n.kind == client::LifecycleNotice::Kind::Stopped; }
};

// Lets a runtime thread destroy `value`. Payloads are allocated there: freeing a batch of them
// here would cost the loop's thread the time and meet the reader on its allocator's locks.
template <class T>
void release_on_runtime(T value) {
  if (rt::Runtime* runtime = rt::current()) boost::asio::post(runtime->io(), [v = std::move(value)] {});
}

// --- the receive awaitable --------------------------------------------------------------------

enum class Phase : unsigned char {
  Fresh,     // not yet awaited
  InLine,    // holds a turn: waiting for it, or yielded for a loop turn
  Done,      // returned `result`
  Finished,  // raised, or was closed
};

struct ReceiveObject;

// The queue operations of one source, chosen when the receive is made.
struct SourceOps {
  PySendResult (*step)(ReceiveObject*, PyObject**);
  void (*leave)(ClientShared&, std::uint64_t turn);
};

struct IteratorObject {
  PyObject_HEAD
  struct State {
    Ref client;
    const SourceOps* ops;
    bool ended = false;  // the lifecycle's ("stopped", None) came through
  } st;
};

struct ReceiveObject {
  PyObject_HEAD
  struct State {
    Ref client;             // the ClientCore, which keeps the queues alive
    Ref iterator;           // the async iterator this receive serves, if any
    Ref result;             // once Done: awaiting again gives it again, as a Future's would
    Wakeup wakeup;          // while waiting for the turn
    const SourceOps* ops;
    std::size_t max = 0;    // 0: one item; else a list of up to `max`
    std::uint64_t turn = 0;  // in the queue's line while non-zero
    Phase phase = Phase::Fresh;
    bool cancelling = false;  // cancel() came while no Future could carry it
  } st;
};

ReceiveObject::State& state_of(PyObject* self) { return reinterpret_cast<ReceiveObject*>(self)->st; }

// Gives up the turn and the wake-up: the receive takes nothing from here on.
void withdraw(ReceiveObject::State& st) {
  st.wakeup.forget();
  if (st.turn != 0) {
    st.ops->leave(shared_of(st.client.get()), std::exchange(st.turn, 0));
  }
}

PySendResult fail(ReceiveObject::State& st) {
  withdraw(st);
  st.phase = Phase::Finished;
  return PYGEN_ERROR;
}

template <class Src>
PySendResult finish_one(ReceiveObject::State& st, ClientShared& shared, typename Src::Item& item, PyObject** out) {
  if (st.iterator && Src::ends_iteration(item))
    reinterpret_cast<IteratorObject*>(st.iterator.get())->st.ended = true;
  PyObject* value = Src::build(shared, item);
  if (!value) return fail(st);  // the item is consumed, as a conversion failure always was
  st.result = Ref::borrow(value);
  st.phase = Phase::Done;
  *out = value;
  return PYGEN_RETURN;
}

// Converts a batch. An item whose conversion fails is consumed and raises, but only when it comes
// first: the items before it are delivered, and it goes back with those after it, to fail alone
// on the next call.
template <class Src>
PySendResult finish_many(ReceiveObject::State& st, ClientShared& shared, std::vector<typename Src::Item>& items,
                         PyObject** out) {
  auto& q = Src::queue(shared);
  const auto n = static_cast<Py_ssize_t>(items.size());
  Ref list = Ref::steal(PyList_New(n));
  if (!list) {
    q.requeue_front_many(items, 0);
    return fail(st);
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyObject* one = Src::build(shared, items[static_cast<std::size_t>(i)])) {
      PyList_SetItem(list.get(), i, one);  // steals
      continue;
    }
    if (i == 0) {
      q.requeue_front_many(items, 1);
      return fail(st);
    }
    PyErr_Clear();
    q.requeue_front_many(items, static_cast<std::size_t>(i));
    if (PyList_SetSlice(list.get(), i, n, nullptr) < 0) return fail(st);
    break;
  }
  release_on_runtime(std::move(items));
  st.result = list;
  st.phase = Phase::Done;
  *out = list.release();
  return PYGEN_RETURN;
}

// One step of the awaitable: what `send(None)` does, first when awaited and again whenever the
// task resumes. Takes what is there for this receive, or yields the Future to wait on.
template <class Src>
PySendResult step(ReceiveObject* self, PyObject** out) {
  auto& st = self->st;
  switch (st.phase) {
    case Phase::Done:
      *out = Py_NewRef(st.result.get());
      return PYGEN_RETURN;
    case Phase::Finished:
      set_reused_awaitable("receive");
      return PYGEN_ERROR;
    case Phase::Fresh:
    case Phase::InLine:
      break;
  }
  if (st.cancelling) {
    PyErr_SetNone(cancelled_error());
    return fail(st);
  }
  if (st.iterator && reinterpret_cast<IteratorObject*>(st.iterator.get())->st.ended) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return fail(st);
  }
  ClientShared& shared = shared_of(st.client.get());
  ReceivePace& pace = pace_of(st.client.get());
  auto& q = Src::queue(shared);
  if (st.phase == Phase::Fresh) {
    st.phase = Phase::InLine;
    if (pace.due()) {
      // The turn is taken before the yield, so receivers started meanwhile queue behind it.
      pace.turned();
      st.turn = q.join();
      *out = Py_NewRef(Py_None);  // a bare yield: the task runs again on the loop's next turn
      return PYGEN_NEXT;
    }
  }
  st.wakeup.forget();  // resumed: whatever woke it, it looks for itself
  using Took = typename rt::Queue<typename Src::Item>::Took;
  for (;;) {
    // Read before the queue: whatever the ended runs queued is then seen below.
    const bool may_end = st.iterator && shared.stopped();
    Took took;
    if (st.max == 0) {
      std::optional<typename Src::Item> item;
      took = q.take(st.turn, 1, [&](typename Src::Item&& i) { item.emplace(std::move(i)); });
      if (took == Took::Items) {
        st.turn = 0;  // the take left the line
        pace.took(1);
        return finish_one<Src>(st, shared, *item, out);
      }
    } else {
      std::vector<typename Src::Item> items;
      took = q.take(st.turn, st.max, [&](typename Src::Item&& i) { items.push_back(std::move(i)); });
      if (took == Took::Items) {
        st.turn = 0;
        pace.took(items.size());
        return finish_many<Src>(st, shared, items, out);
      }
    }
    if (took == Took::Closed) {
      set_client_error(make_error(ErrorKind::ClientStopped));
      return fail(st);
    }
    if (took == Took::Empty && may_end) {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      return fail(st);
    }
    if (st.turn == 0) st.turn = q.join();
    PyObject* future = st.wakeup.start();
    if (!future) return fail(st);
    Ref yielded = Ref::steal(future);
    // Its turn came meanwhile, or a run that ended between the look above and the arming woke
    // nobody: look again.
    if (!q.wait_turn(st.turn, st.wakeup.wake()) || (st.iterator && !may_end && shared.stopped())) {
      st.wakeup.forget();
      continue;
    }
    pace.turned();
    *out = yielded.release();
    return PYGEN_NEXT;
  }
}

template <class Src>
void leave(ClientShared& shared, std::uint64_t turn) {
  Src::queue(shared).leave(turn);
}

template <class Src>
constexpr SourceOps kOps{&step<Src>, &leave<Src>};

const SourceOps* ops_of(Source source) {
  switch (source) {
    case Source::Events: return &kOps<EventSource>;
    case Source::Raw: return &kOps<RawSource>;
    case Source::Lifecycle: return &kOps<LifecycleSource>;
  }
  return &kOps<EventSource>;
}

// A receive is made and dropped for every item: a few dropped ones are kept for reuse instead of
// going back to the allocator. Touched only with the interpreter lock held.
class Spares {
 public:
  PyObject* take() {
    if (n_ == 0) return nullptr;
    PyObject* self = spare_[--n_];
    Py_SET_REFCNT(self, 1);
    return self;
  }
  bool keep(PyObject* self) {
    if (n_ == kMax) return false;
    spare_[n_++] = self;
    return true;
  }

 private:
  static constexpr int kMax = 16;
  PyObject* spare_[kMax];
  int n_ = 0;
};
Spares g_spares;
allocfunc g_receive_alloc = nullptr;
freefunc g_receive_free = nullptr;

PyObject* alloc_receive(PyObject* client, const SourceOps* ops, std::size_t max, PyObject* iterator) {
  PyObject* self = g_spares.take();
  if (!self) self = g_receive_alloc(g_receive_type, 0);  // it holds a reference to the type
  if (!self) return nullptr;
  auto* st = new (&state_of(self)) ReceiveObject::State{};
  st->client = Ref::borrow(client);
  st->iterator = Ref::borrow(iterator);
  st->ops = ops;
  st->max = max;
  return self;
}

// --- the awaitable's slots and methods ------------------------------------------------------

PySendResult receive_am_send(PyObject* self, PyObject*, PyObject** out) noexcept {
  QUVO_PY_GUARD_BEGIN
  auto& st = state_of(self);
  return st.ops->step(reinterpret_cast<ReceiveObject*>(self), out);
  QUVO_PY_GUARD_END(PYGEN_ERROR)
}

// `await` on anything but a native coroutine takes the value it returns from a StopIteration.
// Making one for every item costs more than the item's conversion, so one instance is reused,
// its value replaced, as long as nothing else holds it (code that drives a receive by hand and
// keeps the exception gets it to itself).
// Its `value` is set through the member's own descriptor: an attribute assignment would look
// the name up along the type's bases for every item.
PyObject* g_stop = nullptr;
PyObject* g_stop_value = nullptr;  // StopIteration.value, a member descriptor
descrsetfunc g_set_stop_value = nullptr;

void raise_returned(Ref value) {
  if (!g_stop || Py_REFCNT(g_stop) != 1) {
    Py_XDECREF(g_stop);
    g_stop = PyObject_CallNoArgs(PyExc_StopIteration);
    if (!g_stop) return;
  }
  if (g_set_stop_value(g_stop_value, g_stop, value.get()) < 0) return;
  PyErr_SetRaisedException(Py_NewRef(g_stop));
}

// The same step for callers that speak the iterator protocol: what `await` itself uses.
PyObject* send_as_iterator(PyObject* self) {
  PyObject* out = nullptr;
  switch (receive_am_send(self, Py_None, &out)) {
    case PYGEN_NEXT: return out;
    case PYGEN_ERROR: return nullptr;
    case PYGEN_RETURN: break;
  }
  raise_returned(Ref::steal(out));
  return nullptr;
}

PyObject* receive_iternext(PyObject* self) noexcept { return send_as_iterator(self); }

PyObject* receive_await(PyObject* self) noexcept { return Py_NewRef(self); }

PyObject* receive_send(PyObject* self, PyObject* value) noexcept {
  if (state_of(self).phase == Phase::Fresh && !arg_first_sent(value)) return nullptr;
  return send_as_iterator(self);
}

// throw(exc) or the older throw(type[, value[, traceback]]): the awaiting task was cancelled or
// failed. The receive gives up its turn and the exception goes on through it.
PyObject* receive_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  QUVO_PY_GUARD_BEGIN
  auto& st = state_of(self);
  withdraw(st);
  st.phase = Phase::Finished;
  set_thrown(args, nargs);
  return nullptr;
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* receive_close(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  auto& st = state_of(self);
  withdraw(st);
  if (st.phase != Phase::Done) st.phase = Phase::Finished;
  Py_RETURN_NONE;
  QUVO_PY_GUARD_END(nullptr)
}

// For code written against the Future that receives used to return: cancelling makes the awaiting
// task resume with CancelledError, and nothing is taken.
PyObject* receive_cancel(PyObject* self, PyObject* const*, Py_ssize_t) noexcept {
  QUVO_PY_GUARD_BEGIN
  auto& st = state_of(self);
  if (st.phase == Phase::Done || st.phase == Phase::Finished) Py_RETURN_FALSE;
  if (!st.wakeup.cancel()) st.cancelling = true;  // not waiting on a Future: the next step raises
  Py_RETURN_TRUE;
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* receive_done(PyObject* self, PyObject*) noexcept {
  const Phase p = state_of(self).phase;
  return PyBool_FromLong(p == Phase::Done || p == Phase::Finished);
}

void receive_dealloc(PyObject* self) noexcept {
  try {
    withdraw(state_of(self));
  } catch (...) {
  }
  std::destroy_at(&state_of(self));
  if (g_spares.keep(self)) return;  // with its reference to the type
  g_receive_free(self);
  Py_DECREF(g_receive_type);
}

PyMethodDef g_receive_methods[] = {
    {"send", receive_send, METH_O,
     "send($self, value, /)\n--\n\nResumes the receive; what awaiting it calls."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(receive_throw)), METH_FASTCALL,
     "throw($self, typ, val=None, tb=None, /)\n--\n\n"
     "Gives up the receive and raises the exception through it; nothing is taken."},
    {"close", receive_close, METH_NOARGS, "close($self, /)\n--\n\nGives up the receive; nothing is taken."},
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(receive_cancel)), METH_FASTCALL,
     "cancel($self, msg=None, /)\n--\n\nGives up the receive: the task awaiting it gets CancelledError\n"
     "and nothing is taken. False once it has returned or raised."},
    {"done", receive_done, METH_NOARGS, "done($self, /)\n--\n\nTrue once the receive has returned or raised."},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "See PEP 585."},
    {nullptr, nullptr, 0, nullptr},
};

const char kReceiveDoc[] =
    "What recv_event(), recv_raw(), recv_lifecycle() and the batch receives return: an awaitable\n"
    "that takes its item from the client's queue when the task awaiting it resumes.\n"
    "\n"
    "Whatever ends the wait (a time-out of asyncio.wait_for or asyncio.timeout, task.cancel(),\n"
    "a cancelled TaskGroup, cancel() or close() on the receive), nothing is taken: the item stays\n"
    "queued for the next receive, and items reach receives in arrival order, exactly once.\n"
    "An item already queued is returned at once, without a loop turn.\n"
    "\n"
    "It is a coroutine as far as asyncio is concerned: await it, or pass it to\n"
    "asyncio.ensure_future, create_task, gather, wait_for or shield.";

// --- the async iterators ------------------------------------------------------------------

IteratorObject::State& iter_state(PyObject* self) { return reinterpret_cast<IteratorObject*>(self)->st; }

PyObject* iterator_aiter(PyObject* self) noexcept { return Py_NewRef(self); }

PyObject* iterator_anext(PyObject* self) noexcept {
  QUVO_PY_GUARD_BEGIN
  auto& st = iter_state(self);
  return alloc_receive(st.client.get(), st.ops, 0, self);
  QUVO_PY_GUARD_END(nullptr)
}

void iterator_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&iter_state(self));
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyMethodDef g_iterator_methods[] = {
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "See PEP 585."},
    {nullptr, nullptr, 0, nullptr},
};

const char kIteratorDoc[] =
    "What events(), raw() and lifecycle() return: an async iterator over one of the client's\n"
    "queues, whose steps are receives (see Receive) with the same guarantees.\n"
    "\n"
    "events() and raw() end once the client has stopped (every run() it was given has ended)\n"
    "and nothing is left queued; lifecycle() ends after ('stopped', None).";

int add_type(PyObject* module, const char* name, PyType_Spec& spec, PyTypeObject*& out) {
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
  if (!type) return -1;
  if (PyModule_AddObjectRef(module, name, type.get()) < 0) return -1;
  out = reinterpret_cast<PyTypeObject*>(type.release());  // kept for the process, as the module is
  return 0;
}

}  // namespace

PyObject* new_receive(PyObject* client, Source source, std::size_t max_count) {
  return alloc_receive(client, ops_of(source), max_count, nullptr);
}

PyObject* new_receive_iterator(PyObject* client, Source source) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_iterator_type, Py_tp_alloc));
  PyObject* self = alloc(g_iterator_type, 0);
  if (!self) return nullptr;
  auto* st = new (&iter_state(self)) IteratorObject::State{};
  st->client = Ref::borrow(client);
  st->ops = ops_of(source);
  return self;
}

int add_receive_types(PyObject* module) {
  static PyType_Slot receive_slots[] = {
      {Py_am_await, reinterpret_cast<void*>(receive_await)},
      {Py_am_send, reinterpret_cast<void*>(receive_am_send)},
      {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
      {Py_tp_iternext, reinterpret_cast<void*>(receive_iternext)},
      {Py_tp_dealloc, reinterpret_cast<void*>(receive_dealloc)},
      {Py_tp_methods, g_receive_methods},
      {Py_tp_doc, const_cast<char*>(kReceiveDoc)},
      {0, nullptr},
  };
  static PyType_Spec receive_spec = {"quvo_client_linux.Receive", sizeof(ReceiveObject), 0,
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                     receive_slots};
  static PyType_Slot iterator_slots[] = {
      {Py_am_aiter, reinterpret_cast<void*>(iterator_aiter)},
      {Py_am_anext, reinterpret_cast<void*>(iterator_anext)},
      {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
      {Py_tp_methods, g_iterator_methods},
      {Py_tp_doc, const_cast<char*>(kIteratorDoc)},
      {0, nullptr},
  };
  static PyType_Spec iterator_spec = {
      "quvo_client_linux.ReceiveIterator", sizeof(IteratorObject), 0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, iterator_slots};
  if (add_type(module, "Receive", receive_spec, g_receive_type) < 0) return -1;
  g_receive_alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_receive_type, Py_tp_alloc));
  g_receive_free = reinterpret_cast<freefunc>(PyType_GetSlot(g_receive_type, Py_tp_free));
  if (!g_stop_value) {
    g_stop_value = PyObject_GetAttrString(PyExc_StopIteration, "value");
    if (!g_stop_value) return -1;
    g_set_stop_value = reinterpret_cast<descrsetfunc>(PyType_GetSlot(Py_TYPE(g_stop_value), Py_tp_descr_set));
    if (!g_set_stop_value) {
      PyErr_SetString(PyExc_SystemError, "StopIteration.value cannot be set");
      return -1;
    }
  }
  return add_type(module, "ReceiveIterator", iterator_spec, g_iterator_type);
}

}  // namespace quvo::py
