// ClientCore: construction, properties, control methods, consumer queues and projections.
// The sending side (run, send*, send_rpc) lives in client_send.cpp.
#include "py/client_core.hpp"

#include <algorithm>
#include <new>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "core/client/options.hpp"
#include "core/extract/projection.hpp"
#include "core/runtime/runtime.hpp"
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/errors.hpp"
#include "py/holder.hpp"
#include "py/module.hpp"
#include "py/pyjson.hpp"
#include "py/ref.hpp"

namespace quvo::py {

using client::ClientShared;

namespace {

using client::ClientOptions;

// Converts a given argument into its member of ClientOptions; an omitted one keeps the default.
using ConvertOption = bool (*)(PyObject* arg, const char* name, ClientOptions& out);

template <auto Member, auto Convert>
bool into(PyObject* arg, const char* name, ClientOptions& out) {
  return Convert(arg, name, out.*Member);
}

// A mapping or sequence that None leaves absent.
template <auto Member, auto Convert>
bool into_unless_none(PyObject* arg, const char* name, ClientOptions& out) {
  return arg == Py_None || Convert(arg, name, (out.*Member).emplace());
}

struct Parameter {
  const char* name;
  ConvertOption convert;
};

// The constructor's parameters in signature order, which is also the order of conversion.
const Parameter kParameters[] = {
    {"url", into<&ClientOptions::url, arg_str>},
    {"server_header", into<&ClientOptions::server_header, arg_opt_str>},
    {"username", into<&ClientOptions::username, arg_opt_str>},
    {"proxy", into<&ClientOptions::proxy, arg_opt_str>},
    {"user_agent", into<&ClientOptions::user_agent, arg_opt_str>},
    {"origin", into<&ClientOptions::origin, arg_opt_str>},
    {"error_codes", into_unless_none<&ClientOptions::error_codes, arg_i32_str_dict>},
    {"user_agents", into_unless_none<&ClientOptions::user_agents, arg_str_list>},
    {"rpc_qsize", into<&ClientOptions::rpc_qsize, arg_u64>},
    {"evt_qsize", into<&ClientOptions::evt_qsize, arg_u64>},
    {"connection_delay", into<&ClientOptions::connection_delay, arg_double>},
    {"connection_max_delay", into<&ClientOptions::connection_max_delay, arg_double>},
    {"max_retries", into<&ClientOptions::max_retries, arg_u64>},
    {"force_ws", into<&ClientOptions::force_ws, arg_bool>},
    {"ws_proxy", into<&ClientOptions::ws_proxy, arg_bool>},
    {"ws_proxy_port", into<&ClientOptions::ws_proxy_port, arg_u16>},
    {"ws_proxy_token", into<&ClientOptions::ws_proxy_token, arg_opt_str>},
    {"stable_after", into<&ClientOptions::stable_after, arg_double>},
    {"ok_error_codes", into_unless_none<&ClientOptions::ok_error_codes, arg_i32_list>},
};
constexpr std::size_t kParameterCount = std::size(kParameters);

const ArgMatcher kCtor("ClientCore", names_of(kParameters), 1);

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[kParameterCount];
  if (!kCtor.match(args, kwargs, a)) return nullptr;
  ClientOptions options;
  for (std::size_t i = 0; i < kParameterCount; ++i)
    if (a[i] && !kParameters[i].convert(a[i], kParameters[i].name, options)) return nullptr;
  std::uint64_t evt_qsize = options.evt_qsize;
  auto settings = client::make_settings(std::move(options));
  if (!settings) {
    set_client_error(settings.error());
    return nullptr;
  }
  auto shared = std::make_shared<ClientShared>(std::move(*settings), static_cast<std::size_t>(evt_qsize));
  return alloc_holding(type, &ClientCoreObject::shared, std::move(shared));
  QUVO_PY_GUARD_END(nullptr)
}

void client_dealloc(PyObject* self) noexcept { dealloc_holding(self, &ClientCoreObject::shared); }

// --- properties -------------------------------------------------------------------------

PyObject* get_connected(PyObject* self, void*) noexcept {
  return PyBool_FromLong(shared_of(self).connected.load());
}
PyObject* get_transport(PyObject* self, void*) noexcept {
  return PyUnicode_FromString(shared_of(self).settings.use_websocket ? "websocket" : "tcp");
}
PyObject* get_ws_proxy(PyObject* self, void*) noexcept {
  return PyBool_FromLong(shared_of(self).settings.ws_proxy_token.has_value());
}
PyObject* optional_text(const std::optional<std::string>& s) noexcept {
  if (!s) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(s->data(), static_cast<Py_ssize_t>(s->size()));
}
PyObject* get_ws_proxy_url(PyObject* self, void*) noexcept {
  QUVO_PY_GUARD_BEGIN
  return optional_text(shared_of(self).ws_proxy_url());  // copies the text: may allocate
  QUVO_PY_GUARD_END(nullptr)
}
PyObject* get_ws_proxy_token(PyObject* self, void*) noexcept {
  return optional_text(shared_of(self).settings.ws_proxy_token);
}
PyObject* get_dropped_events(PyObject* self, void*) noexcept {
  return PyLong_FromUnsignedLongLong(shared_of(self).dropped_events.load());
}
PyObject* get_dropped_raw(PyObject* self, void*) noexcept {
  return PyLong_FromUnsignedLongLong(shared_of(self).dropped_raw.load());
}

PyGetSetDef g_getset[] = {
    {"connected", get_connected, nullptr, nullptr, nullptr},
    {"transport", get_transport, nullptr, nullptr, nullptr},
    {"ws_proxy", get_ws_proxy, nullptr, nullptr, nullptr},
    {"ws_proxy_url", get_ws_proxy_url, nullptr,
     "Full URL including the token, available while run() is active\n"
     "(with ws_proxy_port=0 it contains the port actually chosen).",
     nullptr},
    {"ws_proxy_token", get_ws_proxy_token, nullptr, nullptr, nullptr},
    {"dropped_events", get_dropped_events, nullptr, "Events dropped because the Python consumer was too slow.",
     nullptr},
    {"dropped_raw", get_dropped_raw, nullptr, "Raw frames dropped because recv_raw() was not keeping up.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- control ------------------------------------------------------------------------------

Work nothing() { co_return outcome_none(); }

const ArgMatcher kDisconnect("disconnect_session", {"failed"}, 0);
PyObject* disconnect_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!kDisconnect.match(args, nargs, kwnames, a)) return nullptr;
  bool failed = false;
  if (a[0] && !arg_bool(a[0], "failed", failed)) return nullptr;
  shared_of(self).request_disconnect(failed);
  return submit(nothing());
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* shutdown(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  shared_of(self).request_shutdown();
  return submit(nothing());
  QUVO_PY_GUARD_END(nullptr)
}

const ArgMatcher kSetHandlers("set_handler_commands", {"commands"}, 1);
PyObject* set_handler_commands(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!kSetHandlers.match(args, nargs, kwnames, a)) return nullptr;
  std::vector<std::string> commands;
  if (!arg_str_list(a[0], "commands", commands)) return nullptr;
  shared_of(self).handler_commands.replace(commands);
  return submit(nothing());
  QUVO_PY_GUARD_END(nullptr)
}

const ArgMatcher kSetProjection("set_projection", {"command", "fields"}, 1);
PyObject* set_projection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[2];
  if (!kSetProjection.match(args, nargs, kwnames, a)) return nullptr;
  std::string command;
  if (!arg_str(a[0], "command", command)) return nullptr;
  if (!a[1] || a[1] == Py_None) {
    shared_of(self).projections.remove(command);
    Py_RETURN_NONE;
  }
  std::vector<std::string> fields;
  if (!arg_str_list(a[1], "fields", fields)) return nullptr;
  auto projection = extract::build_projection(fields);
  if (!projection) {
    set_client_error(projection.error());
    return nullptr;
  }
  shared_of(self).projections.set(command, std::move(*projection));
  Py_RETURN_NONE;
  QUVO_PY_GUARD_END(nullptr)
}

// --- consumer queues ------------------------------------------------------------------------

// A queue item on its way to Python; if its Future is gone it goes back to the queue front,
// so a cancelled receive never loses an item.
template <class T, class Build>
class QueueItemOutcome final : public Outcome {
 public:
  QueueItemOutcome(std::shared_ptr<ClientShared> s, rt::Queue<T>& q, T item, Build build)
      : s_(std::move(s)), q_(q), item_(std::move(item)), build_(std::move(build)) {}
  PyObject* build(bool&) override {
    taken_ = true;
    return build_(*s_, item_);
  }
  void abandon() override {
    if (!taken_) q_.requeue_front(std::move(item_));
  }

 private:
  std::shared_ptr<ClientShared> s_;  // keeps the queue alive
  rt::Queue<T>& q_;
  T item_;
  Build build_;
  bool taken_ = false;
};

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

template <class T, class Build>
OutcomePtr item_outcome(std::shared_ptr<ClientShared> s, rt::Queue<T>& q, T item, Build build) {
  return std::make_unique<QueueItemOutcome<T, Build>>(std::move(s), q, std::move(item), build);
}

// Waits for the next item of `q` with no coroutine: the pop's handler runs on the runtime and
// completes the Future with `finish(item)`. A script waiting for events holds only its Future,
// the ticket and the queue's waiter, not a strand and two coroutine frames per waiting receive.
// A cancelled Future withdraws the waiter, so nothing is taken; an item handed over just before
// reaches a Future that is gone and is put back by its outcome, as any late result is.
template <class T, class Finish>
PyObject* wait_for_item(rt::Queue<T>& q, Finish finish) {
  return submit_direct([&](Complete complete) -> Cancel {
    auto cancel = std::make_shared<boost::asio::cancellation_signal>();
    auto on_item = [complete = std::move(complete), finish = std::move(finish), cancel](
                       rt::error_code ec, std::optional<T> item) mutable {
      if (ec) return;  // withdrawn
      complete(item ? finish(std::move(*item)) : outcome_error(make_error(ErrorKind::ClientStopped)));
    };
    q.pop(boost::asio::bind_cancellation_slot(cancel->slot(),
                                              boost::asio::bind_executor(rt::current()->io(), std::move(on_item))));
    // Only the loop's thread touches the signal: it assigned the slot just now and emits here.
    return [cancel] { cancel->emit(boost::asio::cancellation_type::terminal); };
  });
}

// A result that is already queued is handed over without a trip through the runtime.
template <class T, class Build>
PyObject* receive(PyObject* self, rt::Queue<T>& q, Build build) {
  auto s = shared_ref(self);
  if (auto item = q.try_pop()) return resolve_ready(item_outcome(std::move(s), q, std::move(*item), build));
  return wait_for_item(q, [s = std::move(s), &q, build](T item) mutable {
    return item_outcome(std::move(s), q, std::move(item), build);
  });
}

// Lets a runtime thread destroy `value`. Payloads are allocated there: freeing a batch of them
// here would cost the loop's thread the time and meet the reader on its allocator's locks.
template <class T>
void release_on_runtime(T value) {
  if (rt::Runtime* runtime = rt::current()) boost::asio::post(runtime->io(), [v = std::move(value)] {});
}

// Queue items on their way to Python as one list. If the Future is gone they all go back to the
// front of the queue in their order. An item whose conversion fails is consumed and raises, as
// in the single form, but only when it comes first: the items before it are delivered, and it
// goes back with those after it, to fail alone on the next call.
template <class T, class Build>
class QueueBatchOutcome final : public Outcome {
 public:
  QueueBatchOutcome(std::shared_ptr<ClientShared> s, rt::Queue<T>& q, std::vector<T> items, Build build)
      : s_(std::move(s)), q_(q), items_(std::move(items)), build_(std::move(build)) {}
  PyObject* build(bool&) override {
    taken_ = true;
    const auto n = static_cast<Py_ssize_t>(items_.size());
    Ref list = Ref::steal(PyList_New(n));
    if (!list) {
      q_.requeue_front_many(items_, 0);
      return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (PyObject* one = build_(*s_, items_[static_cast<std::size_t>(i)])) {
        PyList_SetItem(list.get(), i, one);  // steals
        continue;
      }
      if (i == 0) {
        q_.requeue_front_many(items_, 1);
        return nullptr;
      }
      PyErr_Clear();
      q_.requeue_front_many(items_, static_cast<std::size_t>(i));
      if (PyList_SetSlice(list.get(), i, n, nullptr) < 0) return nullptr;
      break;
    }
    release_on_runtime(std::move(items_));
    return list.release();
  }
  void abandon() override {
    if (!taken_) q_.requeue_front_many(items_, 0);
  }

 private:
  std::shared_ptr<ClientShared> s_;  // keeps the queue alive
  rt::Queue<T>& q_;
  std::vector<T> items_;
  Build build_;
  bool taken_ = false;
};

template <class T, class Build>
OutcomePtr batch_outcome(std::shared_ptr<ClientShared> s, rt::Queue<T>& q, std::vector<T> items, Build build) {
  return std::make_unique<QueueBatchOutcome<T, Build>>(std::move(s), q, std::move(items), build);
}

// Waits only while the queue is empty; whatever is queued then (up to `max`) comes at once.
template <class T, class Build>
PyObject* receive_batch(PyObject* self, rt::Queue<T>& q, std::size_t max, Build build) {
  auto s = shared_ref(self);
  std::vector<T> items;
  q.try_pop_many(items, max);
  if (!items.empty()) return resolve_ready(batch_outcome(std::move(s), q, std::move(items), build));
  return wait_for_item(q, [s = std::move(s), &q, max, build](T first) mutable {
    std::vector<T> items;
    items.push_back(std::move(first));
    q.try_pop_many(items, max);
    return batch_outcome(std::move(s), q, std::move(items), build);
  });
}

// The one argument of the batch receives, max_count: at least 1; what no queue can hold is as
// good as no limit.
bool batch_max_count(const ArgMatcher& matcher, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::size_t& out) {
  PyObject* a[1];
  if (!matcher.match(args, nargs, kwnames, a)) return false;
  std::uint64_t n = 0;
  if (!arg_u64(a[0], "max_count", n)) return false;
  if (n == 0) {
    PyErr_SetString(PyExc_ValueError, "max_count must be >= 1");
    add_argument_note("max_count");
    return false;
  }
  out = static_cast<std::size_t>(std::min<std::uint64_t>(n, rt::kMaxQueueCapacity));
  return true;
}

const ArgMatcher kRecvEventBatch("recv_event_batch", {"max_count"}, 1);
PyObject* recv_event_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  std::size_t max = 0;
  if (!batch_max_count(kRecvEventBatch, args, nargs, kwnames, max)) return nullptr;
  return receive_batch(self, shared_of(self).event_queue, max, event_tuple);
  QUVO_PY_GUARD_END(nullptr)
}

const ArgMatcher kRecvRawBatch("recv_raw_batch", {"max_count"}, 1);
PyObject* recv_raw_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  std::size_t max = 0;
  if (!batch_max_count(kRecvRawBatch, args, nargs, kwnames, max)) return nullptr;
  shared_of(self).raw_enabled.store(true);
  return receive_batch(self, shared_of(self).raw_queue, max, raw_text);
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* recv_event(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  return receive(self, shared_of(self).event_queue, event_tuple);
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* recv_raw(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  shared_of(self).raw_enabled.store(true);
  return receive(self, shared_of(self).raw_queue, raw_text);
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* recv_lifecycle(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  return receive(self, shared_of(self).lifecycle_queue, lifecycle_tuple);
  QUVO_PY_GUARD_END(nullptr)
}

PyMethodDef g_methods[] = {
    {"recv_event", recv_event, METH_NOARGS, "recv_event($self)\n--\n\n"},
    {"recv_raw", recv_raw, METH_NOARGS, "recv_raw($self)\n--\n\n"},
    {"recv_lifecycle", recv_lifecycle, METH_NOARGS, "recv_lifecycle($self)\n--\n\n"},
    {"recv_event_batch", QUVO_FASTCALL(recv_event_batch), METH_FASTCALL | METH_KEYWORDS,
     "recv_event_batch($self, max_count)\n--\n\n"
     "Up to max_count queued events at once, as a list of recv_event() tuples in arrival\n"
     "order. Waits only while no event is queued; cancelling it loses none."},
    {"recv_raw_batch", QUVO_FASTCALL(recv_raw_batch), METH_FASTCALL | METH_KEYWORDS,
     "recv_raw_batch($self, max_count)\n--\n\n"
     "Up to max_count queued raw frames at once, as a list of recv_raw() strings in arrival\n"
     "order. Waits only while none is queued; cancelling it loses none."},
    {"set_handler_commands", QUVO_FASTCALL(set_handler_commands), METH_FASTCALL | METH_KEYWORDS,
     "set_handler_commands($self, commands)\n--\n\n"},
    {"disconnect_session", QUVO_FASTCALL(disconnect_session), METH_FASTCALL | METH_KEYWORDS,
     "disconnect_session($self, failed=False)\n--\n\n"},
    {"shutdown", shutdown, METH_NOARGS, "shutdown($self)\n--\n\n"},
    {"set_projection", QUVO_FASTCALL(set_projection), METH_FASTCALL | METH_KEYWORDS,
     "set_projection($self, command, fields=None)\n--\n\n"
     "Keep only these fields of `command`'s payload: dotted keys, arrays are\n"
     "traversed (see extract). `fields=None` removes the projection.\n"
     "Applies to everything received for that command: RPC replies and events."},
    {nullptr, nullptr, 0, nullptr},
};

const char kClassDoc[] =
    "ClientCore(url, server_header=None, username=None, proxy=None, user_agent=None, origin=None, "
    "error_codes=None, user_agents=None, rpc_qsize=20000, evt_qsize=20000, connection_delay=5.0, "
    "connection_max_delay=60.0, max_retries=50, force_ws=False, ws_proxy=False, ws_proxy_port=8765, "
    "ws_proxy_token=None, stable_after=60.0, ok_error_codes=None)\n--\n\n";

}  // namespace

int add_client_core_type(PyObject* module) {
  // Both method tables go into one, so the type has a single, complete list.
  static std::vector<PyMethodDef> methods;
  if (methods.empty()) {
    for (PyMethodDef* m = kClientSendMethods; m->ml_name; ++m) methods.push_back(*m);
    for (PyMethodDef* m = g_methods; m->ml_name; ++m) methods.push_back(*m);
    methods.push_back({nullptr, nullptr, 0, nullptr});
  }
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(client_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
      {Py_tp_doc, const_cast<char*>(kClassDoc)},
      {Py_tp_getset, g_getset},
      {Py_tp_methods, nullptr},
      {0, nullptr},
  };
  slots[4].pfunc = methods.data();
  static PyType_Spec spec = {"quvo_client_linux.ClientCore", sizeof(ClientCoreObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
  return type ? add_public(module, "ClientCore", type.get()) : -1;
}

}  // namespace quvo::py
