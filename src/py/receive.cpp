// ClientCore's receives. A receive is an asyncio Future of the loop it was made on, which takes
// its item from the client's queue as late as the way it is used allows:
// - Awaited directly (`await`, `wait_for`, `asyncio.timeout`, in a task that may be cancelled),
//   it takes the item in the step that resumes the awaiting coroutine. A Future completed from
//   outside holds its item from that moment, and a time-out that cancels the task before it
//   resumes would throw the item away with it; here whatever gives the wait up first, the item
//   stays queued. An item already queued comes back in the first step, with no loop turn.
// - Used as a Future by anything else (done-callbacks, which asyncio.wait, as_completed, gather
//   and shield add, or done()/result()), it completes on its own when its turn comes and holds
//   its item from then on, as a Future holds its result; one cancelled before that takes
//   nothing, so `f.cancel()` returning True means nothing was taken.
// Either way a receive that finds nothing for it waits for its turn in the queue's line (see
// rt::Queue, "Turns"), so items reach receives once and in order.
#include "py/receive.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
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
PyTypeObject* g_awaiter_type = nullptr;
PyTypeObject* g_iterator_type = nullptr;
allocfunc g_receive_alloc = nullptr;
destructor g_future_dealloc = nullptr;  // asyncio.Future's own, which ends every receive
traverseproc g_future_traverse = nullptr;
inquiry g_future_clear = nullptr;
Py_ssize_t g_state_offset = 0;  // of a receive's state inside the object

PyObject* g_invalid_state_error = nullptr;  // asyncio.InvalidStateError
PyObject* g_copy_context = nullptr;         // contextvars.copy_context
PyObject* s_call_soon = nullptr;
PyObject* s_context_kwnames = nullptr;  // ("context",)

// --- items to Python --------------------------------------------------------------------------

// A new reference to the str of `bytes`, reused from `memo` while the bytes repeat.
PyObject* memo_text(std::string& memo, Ref& memo_text, std::string_view bytes) {
  if (!memo_text || memo != bytes) {
    memo_text = Ref::steal(text_to_python(bytes));
    if (!memo_text) return nullptr;
    memo.assign(bytes);
  }
  return Py_NewRef(memo_text.get());
}

// Built item by item rather than from a format: this runs once per event.
PyObject* event_tuple(PyObject* client, const client::EventRecord& r) {
  Ref payload = r.payload ? Ref::steal(json_to_python(*r.payload)) : Ref::borrow(Py_None);
  if (!payload) return nullptr;
  EventNames& names = names_of(client);
  Ref command = Ref::steal(memo_text(names.command, names.command_text, r.command));
  if (!names.description || names.error_code != r.error_code) {
    names.description = Ref::steal(text_to_python(shared_of(client).settings.describe(r.error_code)));
    names.error_code = r.error_code;
  }
  Ref desc = Ref::borrow(names.description.get());
  Ref status = Ref::steal(PyLong_FromLong(r.status));
  Ref code = Ref::steal(PyLong_FromLong(r.error_code));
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

PyObject* raw_text(PyObject*, const client::Text& t) {
  return PyUnicode_FromStringAndSize(t->data(), static_cast<Py_ssize_t>(t->size()));
}

PyObject* lifecycle_tuple(PyObject*, const client::LifecycleNotice& n) {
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

// --- a receive's state --------------------------------------------------------------------------

enum class Phase : unsigned char { Pending, Finished, Raised, Cancelled };

struct IteratorObject {
  PyObject_HEAD
  struct State {
    Ref client;
    const struct SourceOps* ops;
    bool ended = false;  // the lifecycle's ("stopped", None) came through
  } st;
};

struct Callback {
  Ref fn;
  Ref context;
};

// How a receive is being awaited directly.
enum class Awaited : unsigned char {
  No,
  Fresh,    // __await__ returned it; not stepped yet
  Driving,  // its coroutine takes the item itself when its task resumes
};

// Lives after asyncio.Future's own fields, which a receive leaves unused: it is a Future to
// isinstance() and to the type checker, and answers every Future method itself.
struct ReceiveState {
  Ref client;    // the ClientCore, which keeps the queues alive
  Ref iterator;  // the async iterator this receive serves, if any
  Ref loop;
  Ref value;  // the result once Finished, the exception once Raised
  Ref cancel_message;
  std::vector<Callback> callbacks;
  Wakeup wakeup;  // the Future its awaiting task waits on, or an armed receive's call
  const SourceOps* ops = nullptr;
  std::size_t max = 0;              // 0: one item; else a list of up to `max`
  std::uint64_t turn = 0;           // in the queue's line while non-zero
  Phase phase = Phase::Pending;
  Awaited awaited = Awaited::No;
  bool armed = false;     // in line as a Future: completes itself when its turn comes
  bool blocking = false;  // _asyncio_future_blocking
};

ReceiveState& state_of(PyObject* self) {
  return *reinterpret_cast<ReceiveState*>(reinterpret_cast<char*>(self) + g_state_offset);
}

// What one attempt at the queue came to.
enum class Attempt : unsigned char {
  Took,     // `*out` holds the value
  Failed,   // the item was taken but could not be converted (the Python error is set)
  Closed,   // the queue is closed and empty
  Ended,    // the client stopped and an iterator's queue is empty
  Waiting,  // in line, with the wake-up armed
  Error,    // the wake-up could not be armed (the Python error is set)
};

enum class WakeBy : unsigned char { Future, Call };

// The queue operations of one source, chosen when the receive is made.
struct SourceOps {
  Attempt (*attempt)(PyObject* self, WakeBy by, PyObject** out);
  std::uint64_t (*join)(ClientShared&);
  void (*leave)(ClientShared&, std::uint64_t turn);
};

// Gives up the turn and the wake-up: the receive takes nothing from here on.
void withdraw(ReceiveState& st) {
  if (st.turn != 0) st.ops->leave(shared_of(st.client.get()), std::exchange(st.turn, 0));
  st.armed = false;
  st.wakeup.forget();
}

void on_wake(PyObject* self) noexcept;

// Takes what is there for the receive or, when nothing is, puts it in line with its wake-up
// armed. A receive awaited directly gets its wake-up as a Future in `*out`, for its task.
template <class Src>
Attempt attempt(PyObject* self, WakeBy by, PyObject** out) {
  ReceiveState& st = state_of(self);
  ClientShared& shared = shared_of(st.client.get());
  auto& q = Src::queue(shared);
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
        if (st.iterator && Src::ends_iteration(*item))
          reinterpret_cast<IteratorObject*>(st.iterator.get())->st.ended = true;
        *out = Src::build(st.client.get(), *item);
        return *out ? Attempt::Took : Attempt::Failed;  // a failed item is consumed all the same
      }
    } else {
      std::vector<typename Src::Item> items;
      took = q.take(st.turn, st.max, [&](typename Src::Item&& i) { items.push_back(std::move(i)); });
      if (took == Took::Items) {
        st.turn = 0;
        // An item whose conversion fails is consumed and raises, but only when it comes first:
        // the items before it are delivered, and it goes back with those after it, to fail
        // alone on the next call.
        const auto n = static_cast<Py_ssize_t>(items.size());
        Ref list = Ref::steal(PyList_New(n));
        if (!list) {
          q.requeue_front_many(items, 0);
          return Attempt::Failed;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
          if (PyObject* one = Src::build(st.client.get(), items[static_cast<std::size_t>(i)])) {
            PyList_SetItem(list.get(), i, one);  // steals
            continue;
          }
          if (i == 0) {
            q.requeue_front_many(items, 1);
            return Attempt::Failed;
          }
          PyErr_Clear();
          q.requeue_front_many(items, static_cast<std::size_t>(i));
          if (PyList_SetSlice(list.get(), i, n, nullptr) < 0) return Attempt::Failed;
          break;
        }
        release_on_runtime(std::move(items));
        *out = list.release();
        return Attempt::Took;
      }
    }
    if (took == Took::Closed) return Attempt::Closed;
    if (took == Took::Empty && may_end) return Attempt::Ended;
    if (st.turn == 0) st.turn = q.join();
    if (by == WakeBy::Future) {
      *out = st.wakeup.start(st.loop.get());
      if (!*out) return Attempt::Error;
    } else if (!st.wakeup.start_call(st.loop.get(), self, on_wake, !st.callbacks.empty())) {
      return Attempt::Error;
    }
    // Its turn came meanwhile, or a run that ended between the look above and the arming woke
    // nobody: look again.
    if (!q.wait_turn(st.turn, st.wakeup.wake()) || (st.iterator && !may_end && shared.stopped())) {
      if (by == WakeBy::Future) Py_CLEAR(*out);
      st.wakeup.forget();
      continue;
    }
    return Attempt::Waiting;
  }
}

template <class Src>
std::uint64_t join(ClientShared& shared) {
  return Src::queue(shared).join();
}

template <class Src>
void leave(ClientShared& shared, std::uint64_t turn) {
  Src::queue(shared).leave(turn);
}

template <class Src>
constexpr SourceOps kOps{&attempt<Src>, &join<Src>, &leave<Src>};

const SourceOps* ops_of(Source source) {
  switch (source) {
    case Source::Events: return &kOps<EventSource>;
    case Source::Raw: return &kOps<RawSource>;
    case Source::Lifecycle: return &kOps<LifecycleSource>;
  }
  return &kOps<EventSource>;
}

// --- completion -------------------------------------------------------------------------------

// Schedules the done-callbacks on the receive's loop, as a Future does.
void schedule_callbacks(PyObject* self) {
  ReceiveState& st = state_of(self);
  if (st.callbacks.empty()) return;
  std::vector<Callback> callbacks = std::move(st.callbacks);
  st.callbacks.clear();
  Ref call_soon = Ref::steal(PyObject_GetAttr(st.loop.get(), s_call_soon));
  if (!call_soon) {
    PyErr_WriteUnraisable(self);
    return;
  }
  for (auto& cb : callbacks) {
    PyObject* args[3] = {cb.fn.get(), self, cb.context.get()};
    Ref r = Ref::steal(PyObject_Vectorcall(call_soon.get(), args, 2, s_context_kwnames));
    if (!r) PyErr_WriteUnraisable(self);  // the loop is closed: nobody is left to call
  }
}

// Ends a pending receive with `value` (a result, or an exception when `phase` is Raised).
void complete(PyObject* self, Phase phase, Ref value) {
  ReceiveState& st = state_of(self);
  withdraw(st);
  st.phase = phase;
  st.value = std::move(value);
  schedule_callbacks(self);
}

// Ends a pending receive with its item, the common case: no wake-up or turn is left to give up
// when the item was just taken.
void finish(PyObject* self, Ref value) {
  ReceiveState& st = state_of(self);
  st.armed = false;
  st.wakeup.forget();
  st.phase = Phase::Finished;
  st.value = std::move(value);
  if (!st.callbacks.empty()) schedule_callbacks(self);
}

// Ends a receive with the Python error that is set.
void complete_raised(PyObject* self) {
  complete(self, Phase::Raised, Ref::steal(PyErr_GetRaisedException()));
}

void complete_with_error(PyObject* self, PyObject* type) {
  PyErr_SetNone(type);
  complete_raised(self);
}

// Makes an unused receive a Future that completes on its own: it takes its item at once if it
// may, else joins the line to be called when its turn comes. -1 with a Python error set.
int arm(PyObject* self) {
  ReceiveState& st = state_of(self);
  if (st.phase != Phase::Pending || st.armed || st.awaited != Awaited::No) return 0;
  PyObject* out = nullptr;
  switch (st.ops->attempt(self, WakeBy::Call, &out)) {
    case Attempt::Took: finish(self, Ref::steal(out)); return 0;
    case Attempt::Failed: complete_raised(self); return 0;
    case Attempt::Closed: set_client_error(make_error(ErrorKind::ClientStopped)); complete_raised(self); return 0;
    case Attempt::Ended: complete_with_error(self, PyExc_StopAsyncIteration); return 0;
    case Attempt::Waiting: st.armed = true; return 0;
    case Attempt::Error: return -1;
  }
  return 0;
}

void on_wake(PyObject* self) noexcept {
  ReceiveState& st = state_of(self);
  if (st.phase != Phase::Pending || !st.armed) return;
  st.armed = false;
  if (arm(self) < 0) PyErr_WriteUnraisable(self);
}

// The exception a cancelled receive raises, built anew each time as a Future's is.
PyObject* cancelled_error_object(ReceiveState& st) {
  PyObject* msg = st.cancel_message.get();
  if (!msg || msg == Py_None) return PyObject_CallNoArgs(cancelled_error());
  PyObject* args[1] = {msg};
  return PyObject_Vectorcall(cancelled_error(), args, 1, nullptr);
}

// Sets the error a finished receive raises; -1 always, for the callers' convenience.
int raise_outcome(ReceiveState& st) {
  if (st.phase == Phase::Raised) {
    PyErr_SetRaisedException(Py_NewRef(st.value.get()));
  } else if (PyObject* e = cancelled_error_object(st)) {
    PyErr_SetObject(cancelled_error(), e);
    Py_DECREF(e);
  }
  return -1;
}

// Cancels a pending receive; false when it has ended already.
bool cancel_receive(PyObject* self, PyObject* msg) {
  ReceiveState& st = state_of(self);
  if (st.phase != Phase::Pending) return false;
  st.cancel_message = Ref::borrow(msg);
  // A task awaiting it directly on its Future resumes with CancelledError; one that only
  // yielded a loop turn finds the receive cancelled when it steps again.
  if (st.awaited != Awaited::No) st.wakeup.cancel();
  complete(self, Phase::Cancelled, Ref());
  return true;
}

// --- the receive's Future methods ----------------------------------------------------------

PyObject* receive_get_loop(PyObject* self, PyObject*) noexcept {
  PyObject* loop = state_of(self).loop.get();
  return Py_NewRef(loop ? loop : Py_None);
}

PyObject* receive_done(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  if (arm(self) < 0) return nullptr;
  return PyBool_FromLong(state_of(self).phase != Phase::Pending);
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* receive_cancelled(PyObject* self, PyObject*) noexcept {
  return PyBool_FromLong(state_of(self).phase == Phase::Cancelled);
}

const ArgMatcher kCancel("cancel", {"msg"}, 0);
PyObject* receive_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[1] = {nullptr};
  if (!kCancel.match(args, nargs, kwnames, a)) return nullptr;
  return PyBool_FromLong(cancel_receive(self, a[0] ? a[0] : Py_None));
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* receive_result(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  if (arm(self) < 0) return nullptr;
  ReceiveState& st = state_of(self);
  switch (st.phase) {
    case Phase::Pending: PyErr_SetString(g_invalid_state_error, "Result is not set."); return nullptr;
    case Phase::Finished: return Py_NewRef(st.value.get());
    case Phase::Raised:
    case Phase::Cancelled: raise_outcome(st); return nullptr;
  }
  return nullptr;
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* receive_exception(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  if (arm(self) < 0) return nullptr;
  ReceiveState& st = state_of(self);
  switch (st.phase) {
    case Phase::Pending: PyErr_SetString(g_invalid_state_error, "Exception is not set."); return nullptr;
    case Phase::Finished: Py_RETURN_NONE;
    case Phase::Raised: return Py_NewRef(st.value.get());
    case Phase::Cancelled: raise_outcome(st); return nullptr;
  }
  return nullptr;
  QUVO_PY_GUARD_END(nullptr)
}

// add_done_callback(fn, /, *, context=None), as a Future's.
PyObject* receive_add_done_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* context_arg = nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* key = PyTuple_GetItem(kwnames, i);
    if (PyUnicode_CompareWithASCIIString(key, "context") != 0) {
      PyErr_Format(PyExc_TypeError, "add_done_callback() got an unexpected keyword argument '%U'", key);
      return nullptr;
    }
    context_arg = args[nargs + i];
  }
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "add_done_callback() takes exactly 1 positional argument (%zd given)", nargs);
    return nullptr;
  }
  Ref context = context_arg && context_arg != Py_None ? Ref::borrow(context_arg)
                                                      : Ref::steal(PyObject_CallNoArgs(g_copy_context));
  if (!context) return nullptr;
  ReceiveState& st = state_of(self);
  st.callbacks.push_back(Callback{Ref::borrow(args[0]), std::move(context)});
  if (st.phase != Phase::Pending) {
    schedule_callbacks(self);
  } else if (st.armed && st.callbacks.size() == 1) {
    st.wakeup.hold(self, true);  // someone waits for it now: the loop keeps it, as a handle
  } else if (arm(self) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* receive_remove_done_callback(PyObject* self, PyObject* fn) noexcept {
  QUVO_PY_GUARD_BEGIN
  ReceiveState& st = state_of(self);
  std::vector<Callback> kept;
  Py_ssize_t removed = 0;
  for (auto& cb : st.callbacks) {
    int same = PyObject_RichCompareBool(cb.fn.get(), fn, Py_EQ);
    if (same < 0) return nullptr;
    if (same) {
      ++removed;
    } else {
      kept.push_back(std::move(cb));
    }
  }
  std::vector<Callback> dropped = std::exchange(st.callbacks, std::move(kept));
  // Nobody waits for it any more: it lives as long as its holders do, and one dropped by all
  // gives its turn up with it.
  if (st.armed && st.callbacks.empty()) st.wakeup.hold(self, false);
  return PyLong_FromSsize_t(removed);
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* receive_make_cancelled_error(PyObject* self, PyObject*) noexcept {
  return cancelled_error_object(state_of(self));
}

PyObject* receive_refuse_result(PyObject*, PyObject*) noexcept {
  set_client_error(make_error(ErrorKind::SelfCompleting, "set_result"));
  return nullptr;
}

PyObject* receive_refuse_exception(PyObject*, PyObject*) noexcept {
  set_client_error(make_error(ErrorKind::SelfCompleting, "set_exception"));
  return nullptr;
}

// --- the receive's Future attributes -----------------------------------------------------------

PyObject* get_blocking(PyObject* self, void*) noexcept { return PyBool_FromLong(state_of(self).blocking); }
int set_blocking(PyObject* self, PyObject* value, void*) noexcept {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
    return -1;
  }
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  state_of(self).blocking = truth != 0;
  return 0;
}
PyObject* get_loop(PyObject* self, void*) noexcept { return receive_get_loop(self, nullptr); }
PyObject* get_state(PyObject* self, void*) noexcept {
  switch (state_of(self).phase) {
    case Phase::Pending: return PyUnicode_FromString("PENDING");
    case Phase::Cancelled: return PyUnicode_FromString("CANCELLED");
    case Phase::Finished:
    case Phase::Raised: break;
  }
  return PyUnicode_FromString("FINISHED");
}
PyObject* get_result(PyObject* self, void*) noexcept {
  const ReceiveState& st = state_of(self);
  return Py_NewRef(st.phase == Phase::Finished ? st.value.get() : Py_None);
}
PyObject* get_exception(PyObject* self, void*) noexcept {
  const ReceiveState& st = state_of(self);
  return Py_NewRef(st.phase == Phase::Raised ? st.value.get() : Py_None);
}
PyObject* get_callbacks(PyObject* self, void*) noexcept {
  const ReceiveState& st = state_of(self);
  if (st.callbacks.empty()) Py_RETURN_NONE;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& cb : st.callbacks) {
    Ref pair = Ref::steal(PyTuple_Pack(2, cb.fn.get(), cb.context.get()));
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  }
  return list.release();
}
PyObject* get_cancel_message(PyObject* self, void*) noexcept {
  PyObject* msg = state_of(self).cancel_message.get();
  return Py_NewRef(msg ? msg : Py_None);
}
int set_cancel_message(PyObject* self, PyObject* value, void*) noexcept {
  state_of(self).cancel_message = Ref::borrow(value);
  return 0;
}
// Unretrieved exceptions of receives are not logged: a receive fails only when its client's
// queue ends or an item cannot be converted, and both reach whoever reads the next item.
PyObject* get_false(PyObject*, void*) noexcept { Py_RETURN_FALSE; }
PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* receive_repr(PyObject* self) noexcept {
  const ReceiveState& st = state_of(self);
  switch (st.phase) {
    case Phase::Pending: return PyUnicode_FromString("<Receive pending>");
    case Phase::Cancelled: return PyUnicode_FromString("<Receive cancelled>");
    case Phase::Finished: return PyUnicode_FromFormat("<Receive finished result=%R>", st.value.get());
    case Phase::Raised: return PyUnicode_FromFormat("<Receive finished exception=%R>", st.value.get());
  }
  return nullptr;
}

// --- awaiting a receive -----------------------------------------------------------------------

// Returns the outcome of a receive that is done.
PySendResult deliver(PyObject* r, PyObject** out) {
  ReceiveState& st = state_of(r);
  if (st.phase == Phase::Finished) {
    *out = Py_NewRef(st.value.get());
    return PYGEN_RETURN;
  }
  raise_outcome(st);
  return PYGEN_ERROR;
}

// The awaiting coroutine lets go without a result: the turn is given up, and the receive is
// left to whoever else waits for it, armed for them if anyone does.
void stop_driving(PyObject* r) {
  ReceiveState& st = state_of(r);
  st.awaited = Awaited::No;
  withdraw(st);
  if (st.phase == Phase::Pending && !st.callbacks.empty() && arm(r) < 0) PyErr_WriteUnraisable(r);
}

// A step of a receive awaited directly: takes what is there, or yields the Future to wait on.
PySendResult drive(PyObject* r, PyObject** out) {
  ReceiveState& st = state_of(r);
  ReceivePace& pace = pace_of(st.client.get());
  st.wakeup.forget();  // resumed: whatever woke it, it looks for itself
  PyObject* got = nullptr;
  const Attempt attempt = st.ops->attempt(r, WakeBy::Future, &got);
  if (attempt == Attempt::Waiting) {
    pace.turned();
    *out = got;
    return PYGEN_NEXT;
  }
  if (attempt == Attempt::Error) {
    PyObject* error = PyErr_GetRaisedException();
    stop_driving(r);
    PyErr_SetRaisedException(error);
    return PYGEN_ERROR;
  }
  st.awaited = Awaited::No;
  if (attempt == Attempt::Took) {
    pace.took(st.max == 0 ? 1 : static_cast<std::size_t>(PyList_Size(got)));
    finish(r, Ref::steal(got));
    *out = Py_NewRef(st.value.get());
    return PYGEN_RETURN;
  }
  if (attempt == Attempt::Closed) set_client_error(make_error(ErrorKind::ClientStopped));
  if (attempt == Attempt::Ended) PyErr_SetNone(PyExc_StopAsyncIteration);
  complete_raised(r);
  return deliver(r, out);
}

// What a Future's own iterator does: waits until the receive is done, completing on its own.
PySendResult follow(PyObject* r, PyObject** out) {
  ReceiveState& st = state_of(r);
  if (st.awaited == Awaited::No && !st.armed && arm(r) < 0) return PYGEN_ERROR;
  if (st.phase != Phase::Pending) return deliver(r, out);
  st.blocking = true;
  *out = Py_NewRef(r);
  return PYGEN_NEXT;
}

// One step of `await receive` when the receive iterates itself: what `send(None)` does, first
// when awaited and again whenever the task resumes.
PySendResult receive_step(PyObject* r, PyObject** out) {
  ReceiveState& st = state_of(r);
  if (st.phase != Phase::Pending) {
    st.awaited = Awaited::No;
    return deliver(r, out);
  }
  switch (st.awaited) {
    case Awaited::Driving: return drive(r, out);
    case Awaited::No: return follow(r, out);  // stepped by hand, not through __await__
    case Awaited::Fresh: break;
  }
  st.awaited = Awaited::Driving;
  ReceivePace& pace = pace_of(st.client.get());
  if (pace.due()) {
    // The turn is taken before the yield, so receivers started meanwhile queue behind it.
    pace.turned();
    st.turn = st.ops->join(shared_of(st.client.get()));
    *out = Py_NewRef(Py_None);  // a bare yield: the task runs again on the loop's next turn
    return PYGEN_NEXT;
  }
  return drive(r, out);
}

// The coroutine awaiting a receive directly is cancelled or fails: the receive is cancelled with
// it, as a task's cancellation cancels the Future it awaits, and takes nothing.
void give_up(PyObject* r, PyObject* thrown) {
  ReceiveState& st = state_of(r);
  if (st.awaited == Awaited::No) return;
  st.awaited = Awaited::No;
  Ref message;
  if (thrown && PyErr_GivenExceptionMatches(thrown, cancelled_error())) {
    Ref args = Ref::steal(PyObject_GetAttrString(thrown, "args"));
    if (args && PyTuple_Check(args.get()) && PyTuple_Size(args.get()) > 0)
      message = Ref::borrow(PyTuple_GetItem(args.get(), 0));
    PyErr_Clear();
  }
  cancel_receive(r, message ? message.get() : Py_None);
}

// `await` on anything but a native coroutine takes the value it returns from a StopIteration.
// Making one for every item costs more than the item's conversion, so one instance is reused,
// its value replaced, as long as nothing else holds it (code that steps a receive by hand and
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

// A step for callers that speak the iterator protocol: what `await` itself uses.
PyObject* as_iterator_step(PySendResult r, PyObject* out) {
  switch (r) {
    case PYGEN_NEXT: return out;
    case PYGEN_ERROR: return nullptr;
    case PYGEN_RETURN: break;
  }
  raise_returned(Ref::steal(out));
  return nullptr;
}

PySendResult receive_am_send(PyObject* self, PyObject*, PyObject** out) noexcept {
  QUVO_PY_GUARD_BEGIN
  return receive_step(self, out);
  QUVO_PY_GUARD_END(PYGEN_ERROR)
}

PyObject* receive_iternext(PyObject* self) noexcept {
  PyObject* out = nullptr;
  const PySendResult r = receive_am_send(self, Py_None, &out);
  return as_iterator_step(r, out);
}

// throw(exc) or the older throw(type[, value[, traceback]]): how a task's cancellation reaches
// the receive it awaits directly.
PyObject* receive_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  QUVO_PY_GUARD_BEGIN
  give_up(self, nargs >= 1 && PyExceptionInstance_Check(args[0]) ? args[0] : nullptr);
  set_thrown(args, nargs);
  return nullptr;
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* receive_close(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  give_up(self, nullptr);
  Py_RETURN_NONE;
  QUVO_PY_GUARD_END(nullptr)
}

// A receive awaited while someone else already waits for it, or while it waits as a Future, is
// awaited through one of these, as a Future is through its iterator.
struct AwaiterObject {
  PyObject_HEAD
  Ref receive;
};

AwaiterObject* awaiter(PyObject* self) { return reinterpret_cast<AwaiterObject*>(self); }

// `await receive`: a receive nobody waits for yet iterates itself and takes its item when the
// task resumes; otherwise an awaiter follows it.
PyObject* receive_await(PyObject* self) noexcept {
  ReceiveState& st = state_of(self);
  if (st.phase != Phase::Pending || (st.awaited == Awaited::No && !st.armed)) {
    if (st.phase == Phase::Pending) st.awaited = Awaited::Fresh;
    return Py_NewRef(self);
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_awaiter_type, Py_tp_alloc));
  PyObject* a = alloc(g_awaiter_type, 0);  // it holds a reference to the type
  if (!a) return nullptr;
  new (&awaiter(a)->receive) Ref(Ref::borrow(self));
  return a;
}

PySendResult awaiter_am_send(PyObject* self, PyObject*, PyObject** out) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* r = awaiter(self)->receive.get();
  return state_of(r).phase != Phase::Pending ? deliver(r, out) : follow(r, out);
  QUVO_PY_GUARD_END(PYGEN_ERROR)
}

PyObject* awaiter_iternext(PyObject* self) noexcept {
  PyObject* out = nullptr;
  const PySendResult r = awaiter_am_send(self, Py_None, &out);
  return as_iterator_step(r, out);
}

PyObject* awaiter_send(PyObject* self, PyObject* value) noexcept {
  if (value != Py_None && !arg_first_sent(value)) return nullptr;
  return awaiter_iternext(self);
}

// A task cancelled while it follows a receive has cancelled the receive already.
PyObject* awaiter_throw(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  set_thrown(args, nargs);
  return nullptr;
}

PyObject* awaiter_close(PyObject*, PyObject*) noexcept { Py_RETURN_NONE; }

int awaiter_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(awaiter(self)->receive.get());
  return 0;
}

int awaiter_clear(PyObject* self) noexcept {
  awaiter(self)->receive = Ref();
  return 0;
}

void awaiter_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&awaiter(self)->receive);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

PyMethodDef g_awaiter_methods[] = {
    {"send", awaiter_send, METH_O, "send($self, value, /)\n--\n\nResumes the await."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(awaiter_throw)), METH_FASTCALL,
     "throw($self, typ, val=None, tb=None, /)\n--\n\nRaises the exception through the await."},
    {"close", awaiter_close, METH_NOARGS, "close($self, /)\n--\n\nEnds the await."},
    {nullptr, nullptr, 0, nullptr},
};

// Receives are made and dropped for every item: a few dropped ones are kept for reuse instead of
// going back to the allocator, untracked by the cycle collector while they wait. Touched only
// with the interpreter lock held.
class Spares {
 public:
  PyObject* take() {
    if (n_ == 0) return nullptr;
    PyObject* self = spare_[--n_];
    Py_SET_REFCNT(self, 1);
    PyObject_GC_Track(self);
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
Spares g_spare_receives;

// --- the receive object -----------------------------------------------------------------------

int receive_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  ReceiveState& st = state_of(self);
  Py_VISIT(st.client.get());
  Py_VISIT(st.iterator.get());
  Py_VISIT(st.loop.get());
  Py_VISIT(st.value.get());
  Py_VISIT(st.cancel_message.get());
  for (const auto& cb : st.callbacks) {
    Py_VISIT(cb.fn.get());
    Py_VISIT(cb.context.get());
  }
  return g_future_traverse(self, visit, arg);  // visits the type too
}

int receive_clear(PyObject* self) noexcept {
  ReceiveState& st = state_of(self);
  if (st.client) withdraw(st);
  st.phase = st.phase == Phase::Pending ? Phase::Cancelled : st.phase;
  st.callbacks.clear();
  st.value = Ref();
  st.cancel_message = Ref();
  st.iterator = Ref();
  st.loop = Ref();
  return g_future_clear(self);
}

void receive_dealloc(PyObject* self) noexcept {
  // Untracked first: what its state lets go of may run Python code, and the collector must not
  // meet an object on its way out.
  PyObject_GC_UnTrack(self);
  ReceiveState& st = state_of(self);
  try {
    if (st.client) withdraw(st);
  } catch (...) {
  }
  std::destroy_at(&st);
  PyObject_ClearWeakRefs(self);  // a kept receive is a new object to whoever gets it next
  if (g_spare_receives.keep(self)) return;  // with its reference to the type
  g_future_dealloc(self);  // frees the object and lets go of its type
}

PyObject* alloc_receive(PyObject* client, const SourceOps* ops, std::size_t max, PyObject* iterator) {
  Ref loop = running_loop();
  if (!loop) return nullptr;
  PyObject* self = g_spare_receives.take();
  if (!self) {
    self = g_receive_alloc(g_receive_type, 0);  // zeroed, tracked, holding the type
    if (!self) return nullptr;
  }
  auto* st = new (&state_of(self)) ReceiveState{};
  st->client = Ref::borrow(client);
  st->iterator = Ref::borrow(iterator);
  st->loop = std::move(loop);
  st->ops = ops;
  st->max = max;
  return self;
}

// A receive carries no attributes of its own, since a dropped one is reused: only the Future
// attributes asyncio itself sets can be set.
PyObject* s_blocking_name = nullptr;
PyObject* s_cancel_message_name = nullptr;
PyObject* s_log_traceback_name = nullptr;

int receive_setattro(PyObject* self, PyObject* name, PyObject* value) noexcept {
  for (PyObject* known : {s_blocking_name, s_cancel_message_name, s_log_traceback_name}) {
    if (name == known || (PyUnicode_Check(name) && PyUnicode_Compare(name, known) == 0))
      return PyObject_GenericSetAttr(self, name, value);
  }
  if (PyErr_Occurred()) return -1;
  PyErr_Format(PyExc_AttributeError, "'Receive' object has no attribute '%U'", name);
  return -1;
}

PyObject* get_no_dict(PyObject*, void*) noexcept {
  PyErr_SetString(PyExc_AttributeError, "'Receive' object has no attribute '__dict__'");
  return nullptr;
}

int set_log_traceback(PyObject*, PyObject* value, void*) noexcept {
  if (value && PyObject_IsTrue(value) == 0) return 0;  // what asyncio sets: nothing to log
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "_log_traceback can only be set to False");
  return -1;
}

PyMethodDef g_receive_methods[] = {
    {"get_loop", receive_get_loop, METH_NOARGS, "get_loop($self, /)\n--\n\nThe event loop the receive was made on."},
    {"done", receive_done, METH_NOARGS,
     "done($self, /)\n--\n\nTrue once the receive has a result, an exception or was cancelled."},
    {"cancelled", receive_cancelled, METH_NOARGS, "cancelled($self, /)\n--\n\nTrue once the receive was cancelled."},
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(receive_cancel)),
     METH_FASTCALL | METH_KEYWORDS,
     "cancel($self, /, msg=None)\n--\n\nCancels the receive: nothing is taken, and a task awaiting it gets\n"
     "CancelledError. False once it is done."},
    {"result", receive_result, METH_NOARGS,
     "result($self, /)\n--\n\nThe item; raises what the receive raised, CancelledError if it was\n"
     "cancelled, or InvalidStateError while it is pending."},
    {"exception", receive_exception, METH_NOARGS,
     "exception($self, /)\n--\n\nThe exception the receive raised, or None."},
    {"add_done_callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(receive_add_done_callback)),
     METH_FASTCALL | METH_KEYWORDS,
     "add_done_callback($self, fn, /, *, context=None)\n--\n\nCalls fn(receive) on the loop once the receive is done.\n"
     "From then on the receive completes on its own and holds its item when it does."},
    {"remove_done_callback", receive_remove_done_callback, METH_O,
     "remove_done_callback($self, fn, /)\n--\n\nRemoves fn from the callbacks; returns how many were removed."},
    {"set_result", receive_refuse_result, METH_O,
     "set_result($self, result, /)\n--\n\nNot supported: a receive completes itself."},
    {"set_exception", receive_refuse_exception, METH_O,
     "set_exception($self, exception, /)\n--\n\nNot supported: a receive completes itself."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(receive_throw)), METH_FASTCALL,
     "throw($self, typ, val=None, tb=None, /)\n--\n\n"
     "How a task's cancellation reaches a receive it awaits: the receive is cancelled and takes\n"
     "nothing, and the exception goes on through."},
    {"close", receive_close, METH_NOARGS,
     "close($self, /)\n--\n\nEnds an await of the receive, which is cancelled and takes nothing."},
    {"_make_cancelled_error", receive_make_cancelled_error, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_receive_getset[] = {
    {"_asyncio_future_blocking", get_blocking, set_blocking, nullptr, nullptr},
    {"_loop", get_loop, nullptr, nullptr, nullptr},
    {"_state", get_state, nullptr, nullptr, nullptr},
    {"_result", get_result, nullptr, nullptr, nullptr},
    {"_exception", get_exception, nullptr, nullptr, nullptr},
    {"_callbacks", get_callbacks, nullptr, nullptr, nullptr},
    {"_cancel_message", get_cancel_message, set_cancel_message, nullptr, nullptr},
    {"_log_traceback", get_false, set_log_traceback, nullptr, nullptr},
    {"__dict__", get_no_dict, nullptr, nullptr, nullptr},
    {"_source_traceback", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kReceiveDoc[] =
    "What recv_event(), recv_raw(), recv_lifecycle() and the batch receives return: an\n"
    "asyncio.Future of the running loop that takes its item from the client's queue.\n"
    "\n"
    "Awaited directly (await, asyncio.wait_for, asyncio.timeout), it takes the item when the\n"
    "awaiting task resumes: whatever gives the wait up first (a time-out, task.cancel(), a\n"
    "cancelled TaskGroup, cancel() on the receive), nothing is taken and the item stays queued\n"
    "for the next receive. An item already queued is returned at once, without a loop turn.\n"
    "\n"
    "Used as a Future otherwise (asyncio.wait, as_completed, gather, shield, add_done_callback,\n"
    "done(), result()), it completes on its own and holds its item from then on; one cancelled\n"
    "before it completes takes nothing. So after asyncio.wait([r], timeout=t), read r.result() if\n"
    "r is done, else call r.cancel() and read the result if that returned False.\n"
    "\n"
    "Either way items reach receives exactly once and in arrival order.";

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

PyTypeObject* add_type(PyObject* module, const char* name, PyType_Spec& spec, PyObject* base = nullptr) {
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &spec, base));
  if (!type) return nullptr;
  if (name && PyModule_AddObjectRef(module, name, type.get()) < 0) return nullptr;
  return reinterpret_cast<PyTypeObject*>(type.release());  // kept for the process, as the module is
}

int init_names() {
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return -1;
  g_invalid_state_error = PyObject_GetAttrString(asyncio.get(), "InvalidStateError");
  if (!g_invalid_state_error) return -1;
  Ref contextvars = Ref::steal(PyImport_ImportModule("contextvars"));
  if (!contextvars) return -1;
  g_copy_context = PyObject_GetAttrString(contextvars.get(), "copy_context");
  if (!g_copy_context) return -1;
  s_call_soon = PyUnicode_InternFromString("call_soon");
  if (!s_call_soon) return -1;
  s_context_kwnames = Py_BuildValue("(s)", "context");
  if (!s_context_kwnames) return -1;
  s_blocking_name = PyUnicode_InternFromString("_asyncio_future_blocking");
  s_cancel_message_name = PyUnicode_InternFromString("_cancel_message");
  s_log_traceback_name = PyUnicode_InternFromString("_log_traceback");
  if (!s_blocking_name || !s_cancel_message_name || !s_log_traceback_name) return -1;
  g_stop_value = PyObject_GetAttrString(PyExc_StopIteration, "value");
  if (!g_stop_value) return -1;
  g_set_stop_value = reinterpret_cast<descrsetfunc>(PyType_GetSlot(Py_TYPE(g_stop_value), Py_tp_descr_set));
  if (!g_set_stop_value) {
    set_sync_panic("StopIteration.value cannot be set");
    return -1;
  }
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
  if (!g_stop_value && init_names() < 0) return -1;
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return -1;
  Ref future = Ref::steal(PyObject_GetAttrString(asyncio.get(), "Future"));
  if (!future) return -1;
  auto* future_type = reinterpret_cast<PyTypeObject*>(future.get());
  g_future_dealloc = reinterpret_cast<destructor>(PyType_GetSlot(future_type, Py_tp_dealloc));
  g_future_traverse = reinterpret_cast<traverseproc>(PyType_GetSlot(future_type, Py_tp_traverse));
  g_future_clear = reinterpret_cast<inquiry>(PyType_GetSlot(future_type, Py_tp_clear));
  if (!g_future_dealloc || !g_future_traverse || !g_future_clear) {
    set_sync_panic("asyncio.Future lacks a slot a receive builds on");
    return -1;
  }

  static PyType_Slot receive_slots[] = {
      {Py_am_await, reinterpret_cast<void*>(receive_await)},
      {Py_am_send, reinterpret_cast<void*>(receive_am_send)},
      {Py_tp_iter, reinterpret_cast<void*>(receive_await)},
      {Py_tp_iternext, reinterpret_cast<void*>(receive_iternext)},
      {Py_tp_dealloc, reinterpret_cast<void*>(receive_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(receive_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(receive_clear)},
      {Py_tp_repr, reinterpret_cast<void*>(receive_repr)},
      {Py_tp_setattro, reinterpret_cast<void*>(receive_setattro)},
      {Py_tp_methods, g_receive_methods},
      {Py_tp_getset, g_receive_getset},
      {Py_tp_doc, const_cast<char*>(kReceiveDoc)},
      {0, nullptr},
  };
  // A negative size extends asyncio.Future, whose layout the limited API does not show.
  static PyType_Spec receive_spec = {
      "quvo_client_linux.Receive", -static_cast<int>(sizeof(ReceiveState)), 0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      receive_slots};
  static PyType_Slot awaiter_slots[] = {
      {Py_am_send, reinterpret_cast<void*>(awaiter_am_send)},
      {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
      {Py_tp_iternext, reinterpret_cast<void*>(awaiter_iternext)},
      {Py_tp_dealloc, reinterpret_cast<void*>(awaiter_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(awaiter_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(awaiter_clear)},
      {Py_tp_methods, g_awaiter_methods},
      {0, nullptr},
  };
  static PyType_Spec awaiter_spec = {
      "quvo_client_linux._ReceiveAwaiter", sizeof(AwaiterObject), 0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      awaiter_slots};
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

  g_receive_type = add_type(module, "Receive", receive_spec, future.get());
  if (!g_receive_type) return -1;
  g_receive_alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_receive_type, Py_tp_alloc));
  // The state's place is fixed for the type: found once rather than for every access.
  {
    PyObject* probe = g_receive_alloc(g_receive_type, 0);
    if (!probe) return -1;
    g_state_offset = static_cast<char*>(PyObject_GetTypeData(probe, g_receive_type)) - reinterpret_cast<char*>(probe);
    new (&state_of(probe)) ReceiveState{};
    Py_DECREF(probe);
  }
  g_awaiter_type = add_type(module, nullptr, awaiter_spec);
  if (!g_awaiter_type) return -1;
  g_iterator_type = add_type(module, "ReceiveIterator", iterator_spec);
  return g_iterator_type ? 0 : -1;
}

}  // namespace quvo::py
