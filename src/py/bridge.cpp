#include "py/bridge.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "core/runtime/runtime.hpp"
#include "py/errors.hpp"
#include "py/pyjson.hpp"

namespace quvo::py {

namespace asio = boost::asio;

namespace {

PyObject* g_get_running_loop = nullptr;
// asyncio's own get_running_loop is a C function taking no arguments: called through its
// pointer it costs a fraction of a call through the object (it runs once per receive).
PyCFunction g_running_loop_fn = nullptr;
PyObject* g_running_loop_self = nullptr;
PyObject* g_base_create_future = nullptr;  // asyncio.BaseEventLoop.create_future
PyObject* g_future_type = nullptr;         // asyncio.Future
PyObject* g_future_set_result = nullptr;    // asyncio.Future.set_result, called unbound
PyObject* g_future_set_exception = nullptr;
PyObject* g_cancelled_error = nullptr;       // asyncio.CancelledError
PyObject* s_create_future = nullptr;
PyObject* s_add_done_callback = nullptr;
PyObject* s_remove_done_callback = nullptr;
PyObject* s_add_reader = nullptr;
PyObject* s_cancel = nullptr;
PyObject* s_exception = nullptr;
PyObject* s_asyncio_future_blocking = nullptr;
PyObject* s_cancelled = nullptr;
PyObject* s_set_result = nullptr;
PyObject* s_set_exception = nullptr;
PyObject* s_bridge_attr = nullptr;

// Cancellation of one piece of work: emitted on the work's strand, where its coroutine runs.
struct CancelHandle {
  explicit CancelHandle(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> requested{false};

  void cancel(const std::shared_ptr<CancelHandle>& self) {
    if (requested.exchange(true)) return;
    asio::post(strand, [self] { self->signal.emit(asio::cancellation_type::terminal); });
  }
};

struct BlockingCancel {
  std::atomic<bool> requested{false};
};

struct Pending {
  Ref future;  // for a wake-up's call: its target while the bridge holds it
  std::shared_ptr<CancelHandle> cancel;
  std::shared_ptr<BlockingCancel> blocking_cancel;
  Cancel direct_cancel;
  Wakeup::Call call = nullptr;      // a wake-up that calls instead of completing a Future
  PyObject* call_target = nullptr;  // borrowed: the target forgets its wake-up before it goes
};

// Per-loop state, owned by a capsule stored on the loop object. Touched only on the loop's
// thread with the interpreter lock held, except `waker`, which runtime threads feed.
struct LoopBridge {
  std::shared_ptr<rt::LoopWaker> waker;
  std::unordered_map<std::uint64_t, Pending> pending;
  std::unordered_map<PyObject*, std::uint64_t> ticket_of;  // future -> ticket
  std::uint64_t next_ticket = 1;
  // Bound to the capsule. Owned by the tuple stored on the loop, never by the bridge: the
  // capsule is invisible to the cycle collector, so the bridge owning them would leak it.
  PyObject* on_done = nullptr;
  PyObject* drain = nullptr;
  // Whether the loop makes its Futures as asyncio's own loops do (asyncio.Future(loop=loop)):
  // then the bridge builds them itself instead of running create_future's Python frame.
  bool plain_futures = false;

  ~LoopBridge() { waker->close(); }
};

constexpr const char* kCapsuleName = "quvo_client_linux.LoopBridge";

LoopBridge* bridge_of(PyObject* capsule) {
  return static_cast<LoopBridge*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

bool call_method1(PyObject* obj, PyObject* name, PyObject* arg) {
  PyObject* args[2] = {obj, arg};
  Ref r = Ref::steal(PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  return static_cast<bool>(r);
}

int is_cancelled(PyObject* future) {
  PyObject* args[1] = {future};
  Ref r = Ref::steal(PyObject_VectorcallMethod(s_cancelled, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// Completes `future`, which nobody can have cancelled yet, from `outcome`. Errors raised by the
// conversion become the Future's exception; nothing escapes into the loop's callback.
void complete_fresh(PyObject* future, Outcome& outcome) {
  bool is_exception = false;
  Ref value;
  try {
    value = Ref::steal(outcome.build(is_exception));
  } catch (const std::exception& e) {
    value = Ref::steal(async_panic_object(e.what()));
    is_exception = true;
  }
  if (!value) {
    value = Ref::steal(PyErr_GetRaisedException());
    is_exception = true;
    if (!value) return;
  }
  bool done;
  if (Py_TYPE(future) == reinterpret_cast<PyTypeObject*>(g_future_type)) {
    // asyncio's own Future: its method is called directly, without a lookup on the instance.
    PyObject* args[2] = {future, value.get()};
    done = static_cast<bool>(Ref::steal(
        PyObject_Vectorcall(is_exception ? g_future_set_exception : g_future_set_result, args, 2, nullptr)));
  } else {
    done = call_method1(future, is_exception ? s_set_exception : s_set_result, value.get());
  }
  if (!done) PyErr_Clear();
}

// The same for a Future that may have been cancelled meanwhile: its result is abandoned.
// `done_callback`, when given, is taken off the Future first: left in place, the bridge's
// done-callback would cost the loop a scheduled call after every result only to find nothing
// to cancel.
void deliver(PyObject* future, Outcome& outcome, PyObject* done_callback = nullptr) {
  int c = is_cancelled(future);
  if (c != 0) {
    if (c < 0) PyErr_Clear();
    outcome.abandon();
    return;
  }
  if (done_callback && !call_method1(future, s_remove_done_callback, done_callback)) PyErr_Clear();
  complete_fresh(future, outcome);
}

// Completes a wake-up's Future with None, unless its receiver cancelled it meanwhile.
void wake(PyObject* future) {
  PyObject* args[2] = {future, Py_None};
  if (!Ref::steal(PyObject_Vectorcall(g_future_set_result, args, 2, nullptr))) PyErr_Clear();
}

// Hands every completion so far to its Future.
void drain(LoopBridge* b) {
  for (auto& c : b->waker->take()) {
    auto it = b->pending.find(c.ticket);
    if (it == b->pending.end()) {  // its Future was cancelled meanwhile
      if (c.payload) static_cast<Outcome&>(*c.payload).abandon();
      continue;
    }
    if (!c.payload && it->second.call) {  // a wake-up's call, which has no ticket_of entry
      Wakeup::Call call = it->second.call;
      Ref target = it->second.future ? std::move(it->second.future) : Ref::borrow(it->second.call_target);
      b->pending.erase(it);
      call(target.get());
      continue;
    }
    Ref future = std::move(it->second.future);
    b->pending.erase(it);
    if (!c.payload) {  // a wake-up's Future, which has no done-callback and no ticket_of entry
      wake(future.get());
      continue;
    }
    b->ticket_of.erase(future.get());
    deliver(future.get(), static_cast<Outcome&>(*c.payload), b->on_done);
  }
}

PyObject* drain_callback(PyObject* capsule, PyObject*) noexcept {
  LoopBridge* b = bridge_of(capsule);
  if (!b) return nullptr;
  QUVO_PY_GUARD_BEGIN
  drain(b);
  Py_RETURN_NONE;
  QUVO_PY_GUARD_END(nullptr)
}

// The Future's done-callback: a cancelled Future tells its work to stop.
PyObject* done_callback(PyObject* capsule, PyObject* future) noexcept {
  LoopBridge* b = bridge_of(capsule);
  if (!b) return nullptr;
  QUVO_PY_GUARD_BEGIN
  auto t = b->ticket_of.find(future);
  if (t == b->ticket_of.end()) Py_RETURN_NONE;  // already delivered
  int c = is_cancelled(future);
  if (c < 0) PyErr_Clear();
  if (c != 1) Py_RETURN_NONE;
  auto it = b->pending.find(t->second);
  b->ticket_of.erase(t);
  if (it != b->pending.end()) {
    if (it->second.cancel) it->second.cancel->cancel(it->second.cancel);
    if (it->second.blocking_cancel) it->second.blocking_cancel->requested = true;
    if (it->second.direct_cancel) it->second.direct_cancel();
    Ref keep = std::move(it->second.future);
    b->pending.erase(it);
  }
  Py_RETURN_NONE;
  QUVO_PY_GUARD_END(nullptr)
}

PyMethodDef g_drain_def = {"_quvo_drain", drain_callback, METH_NOARGS, nullptr};
PyMethodDef g_done_def = {"_quvo_done", done_callback, METH_O, nullptr};

void destroy_capsule(PyObject* capsule) noexcept {
  delete static_cast<LoopBridge*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// The bridge of `loop` (created and registered on first use) and, in `keep`, its capsule.
LoopBridge* bridge_for(PyObject* loop, Ref* keep = nullptr) {
  Ref holder = Ref::steal(PyObject_GetAttr(loop, s_bridge_attr));
  if (holder) {
    PyObject* capsule = PyTuple_GetItem(holder.get(), 0);
    if (keep) *keep = Ref::borrow(capsule);
    return bridge_of(capsule);
  }
  PyErr_Clear();
  auto waker = rt::LoopWaker::create();
  if (!waker) {
    set_client_error(waker.error());
    return nullptr;
  }
  auto* b = new LoopBridge();
  b->waker = std::move(*waker);
  Ref capsule = Ref::steal(PyCapsule_New(b, kCapsuleName, destroy_capsule));
  if (!capsule) {
    delete b;
    return nullptr;
  }
  Ref drain = Ref::steal(PyCFunction_New(&g_drain_def, capsule.get()));
  Ref on_done = Ref::steal(PyCFunction_New(&g_done_def, capsule.get()));
  if (!drain || !on_done) return nullptr;
  // The loop owns everything through this tuple, so the bridge goes when the loop goes.
  holder = Ref::steal(PyTuple_Pack(3, capsule.get(), drain.get(), on_done.get()));
  if (!holder) return nullptr;
  b->drain = drain.get();
  b->on_done = on_done.get();
  Ref fd = Ref::steal(PyLong_FromLong(b->waker->fd()));
  if (!fd) return nullptr;
  Ref r = Ref::steal(PyObject_CallMethodObjArgs(loop, s_add_reader, fd.get(), drain.get(), nullptr));
  if (!r) return nullptr;
  Ref create = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(loop)), s_create_future));
  if (!create) PyErr_Clear();
  b->plain_futures = create && create.get() == g_base_create_future;
  if (PyObject_SetAttr(loop, s_bridge_attr, holder.get()) < 0) {
    // A loop without instance attributes: keep the bridge alive for the process instead.
    PyErr_Clear();
    holder.release();
  }
  if (keep) *keep = capsule;
  return b;
}

struct Prepared {
  Ref loop;
  LoopBridge* bridge = nullptr;
  Ref future;
  Ref capsule;  // only when asked for
};

// A Future of `p.loop`.
bool make_future(Prepared& p) {
  if (p.bridge->plain_futures) {
    // asyncio.Future() takes the running loop, which is `p.loop`: without the keyword, the call
    // builds no keyword dict.
    p.future = Ref::steal(PyObject_CallNoArgs(g_future_type));
  } else {
    PyObject* args[1] = {p.loop.get()};
    p.future = Ref::steal(
        PyObject_VectorcallMethod(s_create_future, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }
  return static_cast<bool>(p.future);
}

// Steps shared by every awaitable: the running loop, its bridge, the runtime, a Future.
bool prepare(Prepared& p, bool keep_capsule = false) {
  p.loop = Ref::steal(PyObject_CallNoArgs(g_get_running_loop));
  if (!p.loop) return false;
  p.bridge = bridge_for(p.loop.get(), keep_capsule ? &p.capsule : nullptr);
  if (!p.bridge) return false;
  if (!ensure_runtime()) return false;
  return make_future(p);
}

std::uint64_t register_pending(Prepared& p, Pending entry) {
  std::uint64_t ticket = p.bridge->next_ticket++;
  p.bridge->ticket_of.emplace(p.future.get(), ticket);
  p.bridge->pending.emplace(ticket, std::move(entry));
  return ticket;
}

class ErrorOutcome final : public Outcome {
 public:
  explicit ErrorOutcome(ClientError e) : e_(std::move(e)) {}
  PyObject* build(bool& is_exception) override {
    is_exception = true;
    return client_error_object(e_);
  }

 private:
  ClientError e_;
};

class PanicOutcome final : public Outcome {
 public:
  explicit PanicOutcome(std::string what) : what_(std::move(what)) {}
  PyObject* build(bool& is_exception) override {
    is_exception = true;
    return async_panic_object(what_);
  }

 private:
  std::string what_;
};

}  // namespace

OutcomePtr outcome_none() {
  return make_outcome([](bool&) -> PyObject* { Py_RETURN_NONE; });
}

OutcomePtr outcome_bool(bool value) {
  return make_outcome([value](bool&) -> PyObject* { return PyBool_FromLong(value); });
}

OutcomePtr outcome_int(std::uint64_t value) {
  return make_outcome([value](bool&) -> PyObject* { return PyLong_FromUnsignedLongLong(value); });
}

OutcomePtr outcome_error(ClientError error) { return std::make_unique<ErrorOutcome>(std::move(error)); }

OutcomePtr outcome_json(json::Value value) {
  return make_outcome([v = std::move(value)](bool&) -> PyObject* { return json_to_python(v); });
}

bool ensure_runtime() {
  if (rt::current()) return true;
  auto rt = rt::get_or_create();
  if (!rt) {
    set_sync_panic("could not build the runtime: " + rt.error().message());
    return false;
  }
  return true;
}

namespace {

bool add_done_callback(Prepared& p) {
  PyObject* args[2] = {p.future.get(), p.bridge->on_done};
  Ref r = Ref::steal(PyObject_VectorcallMethod(s_add_done_callback, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  return static_cast<bool>(r);
}

// Spawns `work` for an already registered ticket.
void spawn(Prepared& p, std::uint64_t ticket, Work work) {
  rt::Runtime* runtime = rt::current();
  auto cancel = std::make_shared<CancelHandle>(asio::make_strand(runtime->io()));
  p.bridge->pending[ticket].cancel = cancel;
  // The completion handler is reached through the signal's slot, so it must not own the
  // signal: it keeps the handle alive through a separate holder that it gives up, on the
  // strand, once the coroutine machinery is done with the slot.
  auto keep = std::make_shared<std::shared_ptr<CancelHandle>>(cancel);
  asio::co_spawn(cancel->strand, std::move(work),
                 asio::bind_cancellation_slot(
                     cancel->signal.slot(),
                     [waker = p.bridge->waker, ticket, keep](std::exception_ptr e, OutcomePtr result) {
                       std::shared_ptr<CancelHandle> handle = std::move(*keep);
                       asio::post(handle->strand, [handle]() mutable {
                         handle->signal.slot().clear();
                         handle.reset();
                       });
                       if (e) {
                         if (handle->requested) return;  // dropped as asked; nothing was taken
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& ex) {
                           result = std::make_unique<PanicOutcome>(ex.what());
                         } catch (...) {
                           result = std::make_unique<PanicOutcome>("unknown exception");
                         }
                       }
                       waker->complete(ticket, std::move(result));
                     }));
}

// Registers `work` with the Future's bridge and spawns it; false with an exception set.
bool start_work(Prepared& p, Work work) {
  if (!add_done_callback(p)) return false;
  std::uint64_t ticket = register_pending(p, Pending{p.future, nullptr, nullptr, nullptr});
  spawn(p, ticket, std::move(work));
  return true;
}

}  // namespace

PyObject* submit(Work work) {
  Prepared p;
  if (!prepare(p)) return nullptr;
  QUVO_PY_GUARD_BEGIN
  if (!start_work(p, std::move(work))) return nullptr;
  return p.future.release();
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* submit_quick(Work work) {
  // Long enough for a look-up on an awake worker and the hand-back; far below what the loop
  // pays to sleep and be woken for it.
  constexpr auto kQuickWait = std::chrono::microseconds(25);
  Prepared p;
  if (!prepare(p)) return nullptr;
  QUVO_PY_GUARD_BEGIN
  const bool awake = rt::current()->worker_awake();  // before the work itself wakes one
  if (!start_work(p, std::move(work))) return nullptr;
  // Done by the time it is returned, the Future is awaited without a loop turn.
  if (awake && p.bridge->waker->wait_briefly(kQuickWait)) drain(p.bridge);
  return p.future.release();
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* submit_direct(const std::function<Cancel(Complete)>& start) {
  Prepared p;
  if (!prepare(p)) return nullptr;
  QUVO_PY_GUARD_BEGIN
  if (!add_done_callback(p)) return nullptr;
  std::uint64_t ticket = register_pending(p, Pending{p.future, nullptr, nullptr, nullptr});
  p.bridge->pending[ticket].direct_cancel = start([waker = p.bridge->waker, ticket](OutcomePtr outcome) {
    waker->complete(ticket, std::move(outcome));
  });
  return p.future.release();
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* submit_blocking(std::function<OutcomePtr()> job) {
  Prepared p;
  if (!prepare(p)) return nullptr;
  QUVO_PY_GUARD_BEGIN
  auto cancel = std::make_shared<BlockingCancel>();
  if (!add_done_callback(p)) return nullptr;
  std::uint64_t ticket = register_pending(p, Pending{p.future, nullptr, cancel, nullptr});
  bool queued = rt::current()->blocking().submit(
      [waker = p.bridge->waker, ticket, cancel, job = std::move(job)]() {
        if (cancel->requested) return;
        OutcomePtr result;
        try {
          result = job();
        } catch (const std::exception& ex) {
          result = std::make_unique<PanicOutcome>(ex.what());
        }
        waker->complete(ticket, std::move(result));
      });
  if (!queued) {
    p.bridge->pending.erase(ticket);
    p.bridge->ticket_of.erase(p.future.get());
    set_client_error(make_error(ErrorKind::RuntimeFailed, "could not start a blocking-pool thread"));
    return nullptr;
  }
  return p.future.release();
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* Wakeup::start(PyObject* loop) {
  forget();
  Prepared p;
  p.loop = Ref::steal(PyObject_CallNoArgs(g_get_running_loop));
  if (!p.loop) return nullptr;
  if (p.loop.get() != loop) {
    set_client_error(make_error(ErrorKind::ForeignLoop, "the receive"));
    return nullptr;
  }
  p.bridge = bridge_for(p.loop.get(), &p.capsule);
  if (!p.bridge || !make_future(p)) return nullptr;
  // Yielded to the task directly rather than through the Future's own iterator, which sets this.
  if (PyObject_SetAttr(p.future.get(), s_asyncio_future_blocking, Py_True) < 0) return nullptr;
  ticket_ = p.bridge->next_ticket++;
  p.bridge->pending.emplace(ticket_, Pending{p.future, nullptr, nullptr, nullptr});
  capsule_ = std::move(p.capsule);
  return p.future.release();
}

bool Wakeup::start_call(PyObject* loop, PyObject* target, Call call, bool hold) {
  forget();
  Ref capsule;
  LoopBridge* b = bridge_for(loop, &capsule);
  if (!b) return false;
  ticket_ = b->next_ticket++;
  Pending entry{hold ? Ref::borrow(target) : Ref(), nullptr, nullptr, nullptr};
  entry.call = call;
  entry.call_target = target;
  b->pending.emplace(ticket_, std::move(entry));
  capsule_ = std::move(capsule);
  return true;
}

void Wakeup::hold(PyObject* target, bool hold) {
  LoopBridge* b = capsule_ ? bridge_of(capsule_.get()) : nullptr;
  if (!b) return;
  auto it = b->pending.find(ticket_);
  if (it == b->pending.end() || !it->second.call) return;
  if (hold) {
    it->second.future = Ref::borrow(target);
    return;
  }
  Ref released = std::move(it->second.future);  // the caller holds the target meanwhile
}

std::function<void()> Wakeup::wake() const {
  return [waker = bridge_of(capsule_.get())->waker, ticket = ticket_] { waker->complete(ticket, nullptr); };
}

void Wakeup::forget_started() noexcept {
  // The entry may hold the last reference to the object that owns this wake-up: it is let go
  // of last, after the map and this object are no longer touched.
  Ref capsule = std::move(capsule_);
  Ref held;
  if (LoopBridge* b = bridge_of(capsule.get())) {
    auto it = b->pending.find(ticket_);
    if (it != b->pending.end()) {
      held = std::move(it->second.future);
      b->pending.erase(it);
    }
  }
}

bool Wakeup::cancel() {
  LoopBridge* b = capsule_ ? bridge_of(capsule_.get()) : nullptr;
  if (!b) return false;
  auto it = b->pending.find(ticket_);
  if (it == b->pending.end() || it->second.call) return false;
  Ref future = it->second.future;
  PyObject* args[1] = {future.get()};
  Ref r = Ref::steal(PyObject_VectorcallMethod(s_cancel, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!r) {
    PyErr_Clear();
    return false;
  }
  return r.get() == Py_True;
}

Ref running_loop() {
  if (g_running_loop_fn) return Ref::steal(g_running_loop_fn(g_running_loop_self, nullptr));
  return Ref::steal(PyObject_CallNoArgs(g_get_running_loop));
}

PyObject* cancelled_error() { return g_cancelled_error; }

namespace {

bool complete_with(PyObject* future, PyObject* method, PyObject* value) {
  PyObject* args[2] = {future, value};
  return static_cast<bool>(Ref::steal(PyObject_Vectorcall(method, args, 2, nullptr)));
}

}  // namespace

PyObject* resolved(PyObject* value) {
  Prepared p;
  p.loop = Ref::steal(PyObject_CallNoArgs(g_get_running_loop));
  if (!p.loop) return nullptr;
  p.bridge = bridge_for(p.loop.get());
  if (!p.bridge || !make_future(p)) return nullptr;
  if (!complete_with(p.future.get(), g_future_set_result, value)) return nullptr;
  return p.future.release();
}

int init_bridge() {
  if (g_get_running_loop) return 0;
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return -1;
  g_get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  if (!g_get_running_loop) return -1;
  if (PyCFunction_Check(g_get_running_loop) && PyCFunction_GetFlags(g_get_running_loop) == METH_NOARGS) {
    g_running_loop_fn = PyCFunction_GetFunction(g_get_running_loop);
    g_running_loop_self = PyCFunction_GetSelf(g_get_running_loop);  // borrowed: the module, kept by the function
  }
  g_future_type = PyObject_GetAttrString(asyncio.get(), "Future");
  if (!g_future_type) return -1;
  g_cancelled_error = PyObject_GetAttrString(asyncio.get(), "CancelledError");
  if (!g_cancelled_error) return -1;
  Ref base_loop = Ref::steal(PyObject_GetAttrString(asyncio.get(), "BaseEventLoop"));
  if (!base_loop) return -1;
  g_base_create_future = PyObject_GetAttrString(base_loop.get(), "create_future");
  if (!g_base_create_future) return -1;
  g_future_set_result = PyObject_GetAttrString(g_future_type, "set_result");
  if (!g_future_set_result) return -1;
  g_future_set_exception = PyObject_GetAttrString(g_future_type, "set_exception");
  if (!g_future_set_exception) return -1;
  struct {
    PyObject** slot;
    const char* text;
  } names[] = {{&s_create_future, "create_future"}, {&s_add_done_callback, "add_done_callback"},
               {&s_remove_done_callback, "remove_done_callback"},
               {&s_add_reader, "add_reader"},       {&s_cancel, "cancel"},
               {&s_exception, "exception"},
               {&s_asyncio_future_blocking, "_asyncio_future_blocking"},
               {&s_cancelled, "cancelled"},         {&s_set_result, "set_result"},
               {&s_set_exception, "set_exception"}, {&s_bridge_attr, "_quvo_bridge"}};
  for (auto& n : names) {
    *n.slot = PyUnicode_InternFromString(n.text);
    if (!*n.slot) return -1;
  }
  return 0;
}

}  // namespace quvo::py
