// ClientCore: construction, properties, control methods, consumer queues and projections.
// The sending side (run, send*, send_rpc) lives in client_send.cpp.
#include "py/client_core.hpp"

#include <algorithm>
#include <new>
#include <vector>

#include "core/client/options.hpp"
#include "core/extract/projection.hpp"
#include "core/runtime/runtime.hpp"
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/errors.hpp"
#include "py/holder.hpp"
#include "py/module.hpp"
#include "py/pyjson.hpp"
#include "py/receive.hpp"
#include "py/ref.hpp"

namespace quvo::py {

using client::ClientShared;

namespace {

using client::ClientOptions;

// Converts a given argument into its member of ClientOptions; an omitted one keeps the default.
using ConvertOption = bool (*)(PyObject* arg, const char* name, ClientOptions& out);

// Converts a given argument straight into the ClientOptions field that `Member` points to, and
// returns whatever the converter returns; each instantiation is a plain function that fits the
// ConvertOption pointer in a Parameter row.
template <auto Member, auto Convert>
bool into(PyObject* arg, const char* name, ClientOptions& out) {
  return Convert(arg, name, out.*Member);
}

// A mapping or sequence that None leaves absent.
template <auto Member, auto Convert>
bool into_unless_none(PyObject* arg, const char* name, ClientOptions& out) {
  // None returns true at once and leaves the member as the default options hold it. Otherwise
  // emplace() first sets the optional to a fresh, empty value, so the converted contents replace
  // the default rather than being merged into it.
  return arg == Py_None || Convert(arg, name, (out.*Member).emplace());
}

// How a parameter's default shows in the text signature: as the default ClientOptions hold it.
std::string shown(const std::string&) { return ""; }  // the one required parameter
// Every optional member shows as None in the text signature, whatever the default options hold for
// it.
template <class T>
std::string shown(const std::optional<T>&) {
  return "None";
}
// The scalar overloads defer the spelling of the literal to py_literal, so the signature shows
// each default the way Python would write it.
std::string shown(bool v) { return py_literal(v); }
std::string shown(double v) { return py_literal(v); }
std::string shown(std::uint64_t v) { return py_literal(v); }
// A 16-bit port is widened to 64 bits so that it reuses the unsigned 64-bit literal form.
std::string shown(std::uint16_t v) { return py_literal(std::uint64_t{v}); }

// Reads the member from client::kDefaultOptions, so the signature always follows the real
// defaults. Each instantiation is a function taking no arguments that can be stored in
// Parameter::default_text.
template <auto Member>
std::string default_of() {
  return shown(client::kDefaultOptions.*Member);
}

// One constructor parameter: the keyword used for matching and named in conversion errors, how to
// store it, and how its default is spelled.
struct Parameter {
  const char* name;
  ConvertOption convert;
  // Called only while class_doc() builds the signature, which happens once.
  std::string (*default_text)();
};

// The constructor's parameters in signature order, which is also the order of conversion.
const Parameter kParameters[] = {
    {"url", into<&ClientOptions::url, arg_str>, default_of<&ClientOptions::url>},
    {"server_header", into<&ClientOptions::server_header, arg_opt_str>, default_of<&ClientOptions::server_header>},
    {"username", into<&ClientOptions::username, arg_opt_str>, default_of<&ClientOptions::username>},
    {"proxy", into<&ClientOptions::proxy, arg_opt_proxy>, default_of<&ClientOptions::proxy>},
    {"user_agent", into<&ClientOptions::user_agent, arg_opt_str>, default_of<&ClientOptions::user_agent>},
    {"origin", into<&ClientOptions::origin, arg_opt_str>, default_of<&ClientOptions::origin>},
    {"error_codes", into_unless_none<&ClientOptions::error_codes, arg_i32_str_dict>,
     default_of<&ClientOptions::error_codes>},
    {"user_agents", into_unless_none<&ClientOptions::user_agents, arg_str_list>, default_of<&ClientOptions::user_agents>},
    {"rpc_qsize", into<&ClientOptions::rpc_qsize, arg_u64>, default_of<&ClientOptions::rpc_qsize>},
    {"evt_qsize", into<&ClientOptions::evt_qsize, arg_u64>, default_of<&ClientOptions::evt_qsize>},
    {"connection_delay", into<&ClientOptions::connection_delay, arg_double>,
     default_of<&ClientOptions::connection_delay>},
    {"connection_max_delay", into<&ClientOptions::connection_max_delay, arg_double>,
     default_of<&ClientOptions::connection_max_delay>},
    {"max_retries", into<&ClientOptions::max_retries, arg_u64>, default_of<&ClientOptions::max_retries>},
    {"force_ws", into<&ClientOptions::force_ws, arg_bool>, default_of<&ClientOptions::force_ws>},
    {"ws_proxy", into<&ClientOptions::ws_proxy, arg_bool>, default_of<&ClientOptions::ws_proxy>},
    {"ws_proxy_port", into<&ClientOptions::ws_proxy_port, arg_u16>, default_of<&ClientOptions::ws_proxy_port>},
    {"ws_proxy_token", into<&ClientOptions::ws_proxy_token, arg_opt_str>, default_of<&ClientOptions::ws_proxy_token>},
    {"stable_after", into<&ClientOptions::stable_after, arg_double>, default_of<&ClientOptions::stable_after>},
    {"ok_error_codes", into_unless_none<&ClientOptions::ok_error_codes, arg_i32_list>,
     default_of<&ClientOptions::ok_error_codes>},
    {"connect_timeout", into<&ClientOptions::connect_timeout, arg_double>, default_of<&ClientOptions::connect_timeout>},
    {"tls_ca_pem", into<&ClientOptions::tls_ca_pem, arg_opt_str>, default_of<&ClientOptions::tls_ca_pem>},
};
// Sizes the argument array in client_new and bounds the loops that walk kParameters.
constexpr std::size_t kParameterCount = std::size(kParameters);

// Only the first parameter, url, is required; every other parameter may be omitted by the caller
// and is then left as a null slot in the array that client_new fills.
const ArgMatcher kCtor("ClientCore", names_of(kParameters), 1);

// tp_new: the arguments become ClientOptions, which are checked and turned into settings, and
// those settings go into a ClientShared that the new Python object holds.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[kParameterCount];
  // Fills one slot per parameter, in kParameters order, leaving a slot null when its argument was
  // not given.
  if (!kCtor.match(args, kwargs, a)) return nullptr;
  ClientOptions options;
  // Conversion runs in signature order and stops at the first argument that fails; options that
  // were never given keep their defaults.
  for (std::size_t i = 0; i < kParameterCount; ++i)
    if (a[i] && !kParameters[i].convert(a[i], kParameters[i].name, options)) return nullptr;
  // Copied before `options` is moved into make_settings, which leaves `options` unusable, and it
  // is still needed to size the event queue.
  std::uint64_t evt_qsize = options.evt_qsize;
  // Validation of the option combinations happens here. A failure becomes a ClientError, which the
  // class text describes as a ValueError of kind 'InvalidOption'.
  auto settings = client::make_settings(std::move(options));
  if (!settings) {
    set_client_error(settings.error());
    return nullptr;
  }
  // The queue capacity is narrowed to size_t for ClientShared; every other option reaches it
  // inside the settings.
  auto shared = std::make_shared<ClientShared>(std::move(*settings), static_cast<std::size_t>(evt_qsize));
  // Allocates the Python object with the shared state placed in its `shared` member; nullptr means
  // the allocation failed and the Python error is already set.
  PyObject* self = alloc_holding(type, &ClientCoreObject::shared, std::move(shared));
  if (!self) return nullptr;
  auto* obj = reinterpret_cast<ClientCoreObject*>(self);
  // The remaining C++ members sit in raw object memory and are constructed in place here, before
  // any method can touch them.
  new (&obj->pace) ReceivePace();
  new (&obj->names) EventNames();
  new (&obj->block_run) std::shared_ptr<client::RunOutcome>();
  return self;
  QUVO_PY_GUARD_END(nullptr)
}

// Runs the destructors of the members that were constructed in place, then hands the object to
// dealloc_holding, which takes care of `shared`.
void client_dealloc(PyObject* self) noexcept {
  std::destroy_at(&reinterpret_cast<ClientCoreObject*>(self)->names);
  std::destroy_at(&reinterpret_cast<ClientCoreObject*>(self)->block_run);
  dealloc_holding(self, &ClientCoreObject::shared);
}

const char* transport_name(const ClientShared& s) noexcept {
  // Fixed at construction: the choice is read from the endpoint held in the settings.
  return s.settings.endpoint.use_websocket ? "websocket" : "tcp";
}

// <quvo_client_linux.ClientCore url='...' transport='websocket' running=True connected=False>,
// with the proxy when there is one; a password in the URL or the proxy shows as ***.
PyObject* client_repr(PyObject* self) noexcept {
  QUVO_PY_GUARD_BEGIN
  const ClientShared& s = shared_of(self);
  const transport::Endpoint& server = s.settings.endpoint;
  // shown_url is the form that hides passwords, so the repr never shows the real credentials.
  // Ref::steal takes ownership of the new reference or of a null result.
  Ref url = Ref::steal(text_to_python(server.shown_url));
  // Always ends up holding a string, empty when there is no proxy, so that the %U in the format
  // below has an object to use, or else it stays null after an error.
  Ref proxy;  // " proxy='...'", or nothing without one
  if (server.shown_proxy) {
    Ref text = Ref::steal(text_to_python(*server.shown_proxy));
    // When turning the proxy text into Python fails, `proxy` stays null and the check below
    // returns with that error set.
    if (text) proxy = Ref::steal(PyUnicode_FromFormat(" proxy=%R", text.get()));
  } else {
    proxy = Ref::steal(PyUnicode_FromString(""));
  }
  // Either conversion may have failed; in both cases a Python error is already set.
  if (!url || !proxy) return nullptr;
  // %R quotes the URL through its repr, while %U inserts the proxy part exactly as built.
  // `running` reflects run_pending() and `connected` reflects the atomic flag, each read at this
  // moment.
  return PyUnicode_FromFormat("<quvo_client_linux.ClientCore url=%R%U transport='%s' running=%s connected=%s>",
                              url.get(), proxy.get(), transport_name(s), s.run_pending() ? "True" : "False",
                              s.connected.load() ? "True" : "False");
  QUVO_PY_GUARD_END(nullptr)
}

// --- properties -------------------------------------------------------------------------

PyObject* get_connected(PyObject* self, void*) noexcept {
  // A plain atomic load that a runtime thread may update at any moment, so two reads can differ.
  return PyBool_FromLong(shared_of(self).connected.load());
}
PyObject* get_transport(PyObject* self, void*) noexcept {
  return PyUnicode_FromString(transport_name(shared_of(self)));
}
PyObject* get_ws_proxy(PyObject* self, void*) noexcept {
  // The presence of a token in the settings is what marks a client made with ws_proxy=True.
  return PyBool_FromLong(shared_of(self).settings.ws_proxy_token.has_value());
}
// None when the text is absent, otherwise a str decoded from the bytes, which returns nullptr with
// an error when the bytes are not valid UTF-8.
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
  // The counter is read atomically and may keep growing while Python holds the number.
  return PyLong_FromUnsignedLongLong(shared_of(self).dropped_events.load());
}
PyObject* get_dropped_raw(PyObject* self, void*) noexcept {
  return PyLong_FromUnsignedLongLong(shared_of(self).dropped_raw.load());
}

// Every entry has a null setter, so these attributes are read-only from Python; the all-null row
// ends the table.
PyGetSetDef g_getset[] = {
    {"connected", get_connected, nullptr, "True while a session with the server is established.", nullptr},
    {"transport", get_transport, nullptr,
     "'websocket' or 'tcp', fixed at construction: URLs containing x7q- use plain TCP\n"
     "unless force_ws=True.",
     nullptr},
    {"ws_proxy", get_ws_proxy, nullptr, "True when the client was made with ws_proxy=True.", nullptr},
    {"ws_proxy_url", get_ws_proxy_url, nullptr,
     "Full URL including the token, available while run() is active\n"
     "(with ws_proxy_port=0 it contains the port actually chosen).",
     nullptr},
    {"ws_proxy_token", get_ws_proxy_token, nullptr,
     "The local endpoint's token (given, or generated: 32 hex digits); None without ws_proxy.", nullptr},
    {"dropped_events", get_dropped_events, nullptr, "Events dropped because the Python consumer was too slow.",
     nullptr},
    {"dropped_raw", get_dropped_raw, nullptr, "Raw frames dropped because recv_raw() was not keeping up.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- health -------------------------------------------------------------------------------

// One snapshot of the client's counters as a plain dict, keys in a fixed order.
PyObject* stats(PyObject* self, PyObject*) noexcept {
  // The counters all come from one snapshot() call rather than from separate reads of the shared
  // state.
  QUVO_PY_GUARD_BEGIN
  const client::ClientStats s = client::snapshot(shared_of(self));
  auto u = [](std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); };
  // An optional without a value becomes None: session_seconds while disconnected, and the RPC
  // percentiles before the first answered RPC.
  auto f = [](const std::optional<double>& v) -> PyObject* {
    if (!v) Py_RETURN_NONE;
    return PyFloat_FromDouble(*v);
  };
  // Every value is created here, before the dict exists; any of them may be null after a failed
  // allocation.
  const std::pair<const char*, PyObject*> items[] = {
      {"connected", PyBool_FromLong(s.connected)},
      {"sessions", u(s.sessions)},
      {"session_seconds", f(s.session_seconds)},
      {"messages_in", u(s.messages_in)},
      {"messages_out", u(s.messages_out)},
      {"bytes_in", u(s.bytes_in)},
      {"bytes_out", u(s.bytes_out)},
      {"bytes_inflated", u(s.bytes_inflated)},
      {"events_queued", u(s.events_queued)},
      {"raw_queued", u(s.raw_queued)},
      {"dropped_events", u(s.dropped_events)},
      {"dropped_raw", u(s.dropped_raw)},
      {"rpcs_sent", u(s.rpcs_sent)},
      {"rpcs_answered", u(s.rpcs_answered)},
      {"rpc_timeouts", u(s.rpc_timeouts)},
      {"rpc_p50_ms", f(s.rpc_p50_ms)},
      {"rpc_p99_ms", f(s.rpc_p99_ms)},
  };
  // A failed PyDict_New still lets the loop run, so every value created above is released.
  Ref dict = Ref::steal(PyDict_New());
  bool ok = static_cast<bool>(dict);
  // Each value is stolen into a Ref even after a failure, so none leaks, while `ok` stops any
  // further insertion after the first null or failed insertion.
  for (const auto& [key, value] : items) {
    Ref owned = Ref::steal(value);
    ok = ok && owned && PyDict_SetItemString(dict.get(), key, owned.get()) == 0;
  }
  // On failure the partly filled dict is released by its Ref, and the error from the step that
  // failed is left set.
  return ok ? dict.release() : nullptr;
  QUVO_PY_GUARD_END(nullptr)
}

// --- control ------------------------------------------------------------------------------

Work nothing() { co_return outcome_none(); }

// `failed` is optional and may be given by position or by keyword; leaving it out means False.
const ArgMatcher kDisconnect("disconnect_session", {"failed"}, 0);
PyObject* disconnect_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!kDisconnect.match(args, nargs, kwnames, a)) return nullptr;
  bool failed = false;
  if (a[0] && !arg_bool(a[0], "failed", failed)) return nullptr;
  // The request is made synchronously, before submit(). The Future returned only gives the call an
  // awaitable form and resolves to None, and when submit finds no running loop the disconnect has
  // still been requested.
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

// `commands` is required.
const ArgMatcher kSetHandlers("set_handler_commands", {"commands"}, 1);
PyObject* set_handler_commands(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[1];
  if (!kSetHandlers.match(args, nargs, kwnames, a)) return nullptr;
  std::vector<std::string> commands;
  // The whole list is converted before anything changes, so a list with a bad element leaves the
  // current set as it was.
  if (!arg_str_list(a[0], "commands", commands)) return nullptr;
  // Replaces the set in one step, so no message is routed against a half-updated set; an empty
  // list removes every command.
  shared_of(self).handler_commands.replace(commands);
  return submit(nothing());
  QUVO_PY_GUARD_END(nullptr)
}

// `command` is required and `fields` is optional.
const ArgMatcher kSetProjection("set_projection", {"command", "fields"}, 1);
PyObject* set_projection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[2];
  if (!kSetProjection.match(args, nargs, kwnames, a)) return nullptr;
  std::string command;
  if (!arg_str(a[0], "command", command)) return nullptr;
  // Leaving `fields` out and passing None both remove the projection. Unlike the other control
  // methods this one returns None directly rather than a Future.
  if (!a[1] || a[1] == Py_None) {
    shared_of(self).projections.remove(command);
    Py_RETURN_NONE;
  }
  std::vector<std::string> fields;
  if (!arg_str_list(a[1], "fields", fields)) return nullptr;
  // The paths are validated and compiled here. A blank path or an empty key becomes a ClientError,
  // which the docstring gives as ValueError.
  auto projection = extract::build_projection(fields);
  if (!projection) {
    set_client_error(projection.error());
    return nullptr;
  }
  // Replaces any earlier projection for the same command.
  shared_of(self).projections.set(command, std::move(*projection));
  Py_RETURN_NONE;
  QUVO_PY_GUARD_END(nullptr)
}

// --- consumer queues ------------------------------------------------------------------------

bool batch_max_count(const ArgMatcher& matcher, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::size_t& out) {
  // Argument parsing shared by the two batch methods: `max_count` is required and is converted to
  // a size_t, which becomes the batch limit of the Receive.
  PyObject* a[1];
  return matcher.match(args, nargs, kwnames, a) && arg_count(a[0], "max_count", out);
}

const ArgMatcher kRecvEventBatch("recv_event_batch", {"max_count"}, 1);
PyObject* recv_event_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  std::size_t max = 0;
  if (!batch_max_count(kRecvEventBatch, args, nargs, kwnames, max)) return nullptr;
  // Creates a Receive that completes with a list of up to `max` events.
  return new_receive(self, Source::Events, max);
  QUVO_PY_GUARD_END(nullptr)
}

const ArgMatcher kRecvRawBatch("recv_raw_batch", {"max_count"}, 1);
PyObject* recv_raw_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  std::size_t max = 0;
  if (!batch_max_count(kRecvRawBatch, args, nargs, kwnames, max)) return nullptr;
  // The raw mirror is switched on before the Receive is made, and nothing here switches it off
  // again, so frames are kept from this call onward.
  shared_of(self).raw_enabled.store(true);
  return new_receive(self, Source::Raw, max);
  QUVO_PY_GUARD_END(nullptr)
}

// The single-item form, which completes with one event rather than a list.
PyObject* recv_event(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  return new_receive(self, Source::Events);
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* recv_raw(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  shared_of(self).raw_enabled.store(true);
  return new_receive(self, Source::Raw);
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* recv_lifecycle(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  return new_receive(self, Source::Lifecycle);
  QUVO_PY_GUARD_END(nullptr)
}

// Returns an async iterator over the same event source that recv_event reads.
PyObject* events(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  return new_receive_iterator(self, Source::Events);
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* raw(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  shared_of(self).raw_enabled.store(true);
  return new_receive_iterator(self, Source::Raw);
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* lifecycle(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  return new_receive_iterator(self, Source::Lifecycle);
  QUVO_PY_GUARD_END(nullptr)
}

// The methods that take arguments use the fastcall-with-keywords convention through QUVO_FASTCALL.
// Each docstring opens with "name(...)\n--\n\n", the form from which CPython builds
// __text_signature__.
PyMethodDef g_methods[] = {
    {"recv_event", recv_event, METH_NOARGS,
     "recv_event($self)\n--\n\n"
     "The next event: (command, status, error_code, description, payload).\n"
     "\n"
     "command: the inbound command, ASCII lower-cased, one of set_handler_commands().\n"
     "status: the status field (1 for success); error_code: the error-code field (0 if none).\n"
     "description: error_codes[error_code], or 'Unknown error code' (also for successes).\n"
     "payload: the JSON payload as Python objects ({} when the message had none, projected by\n"
     "set_projection()), or None for a rejection (status other than 1 or an error code outside\n"
     "ok_error_codes).\n"
     "\n"
     "Returns a Receive, a Future: awaited directly, it takes the event when the awaiting task\n"
     "resumes, so a wait given up by a time-out or a cancellation takes nothing; used as a\n"
     "Future (asyncio.wait, gather, callbacks), it holds the event once it completes. Waits\n"
     "while none is queued; events queued when run() ended stay until taken."},
    {"recv_raw", recv_raw, METH_NOARGS,
     "recv_raw($self)\n--\n\n"
     "The next raw frame: every inbound message's text exactly as received (XML system\n"
     "messages, %xt% messages whether routed or not, anything else), in arrival order. The\n"
     "first call switches the mirror on; messages before it are not kept. Returns a Receive."},
    {"recv_lifecycle", recv_lifecycle, METH_NOARGS,
     "recv_lifecycle($self)\n--\n\n"
     "The next lifecycle notice: ('connected', None), ('disconnected', reason) with the reason\n"
     "as text, or ('stopped', None) once run() ends. Nothing is ever dropped. Returns a Receive."},
    {"events", events, METH_NOARGS,
     "events($self)\n--\n\n"
     "An async iterator over the events, as recv_event() returns them: `async for command,\n"
     "status, error_code, description, payload in client.events()`. It ends once the client\n"
     "has stopped (every run() it was given has ended) and no event is left queued."},
    {"raw", raw, METH_NOARGS,
     "raw($self)\n--\n\n"
     "An async iterator over the raw frames, as recv_raw() returns them (it switches the raw\n"
     "mirror on). It ends once the client has stopped and no frame is left queued."},
    {"lifecycle", lifecycle, METH_NOARGS,
     "lifecycle($self)\n--\n\n"
     "An async iterator over the lifecycle notices, as recv_lifecycle() returns them. It ends\n"
     "after ('stopped', None), or when the client has stopped and none is left queued."},
    {"recv_event_batch", QUVO_FASTCALL(recv_event_batch), METH_FASTCALL | METH_KEYWORDS,
     "recv_event_batch($self, max_count)\n--\n\n"
     "Up to max_count queued events at once, as a list of recv_event() tuples in arrival\n"
     "order. Waits only while no event is queued; cancelling it loses none."},
    {"recv_raw_batch", QUVO_FASTCALL(recv_raw_batch), METH_FASTCALL | METH_KEYWORDS,
     "recv_raw_batch($self, max_count)\n--\n\n"
     "Up to max_count queued raw frames at once, as a list of recv_raw() strings in arrival\n"
     "order. Waits only while none is queued; cancelling it loses none."},
    {"set_handler_commands", QUVO_FASTCALL(set_handler_commands), METH_FASTCALL | METH_KEYWORDS,
     "set_handler_commands($self, commands)\n--\n\n"
     "Makes these inbound commands events (compared ASCII lower-cased), replacing the whole\n"
     "set at once; an empty list leaves only RPC replies routed. Takes effect during the call;\n"
     "the returned Future resolves to None."},
    {"disconnect_session", QUVO_FASTCALL(disconnect_session), METH_FASTCALL | METH_KEYWORDS,
     "disconnect_session($self, failed=False)\n--\n\n"
     "Drops the current connection; run() reconnects after its back-off, counting the end as a\n"
     "failed attempt when failed=True. A request made while no session exists does nothing."},
    {"shutdown", shutdown, METH_NOARGS,
     "shutdown($self)\n--\n\n"
     "Stops the client: the session closes in an orderly way and run() resolves to None after\n"
     "('stopped', None). The returned Future resolves at once; await the run() itself to wait."},
    {"set_projection", QUVO_FASTCALL(set_projection), METH_FASTCALL | METH_KEYWORDS,
     "set_projection($self, command, fields=None)\n--\n\n"
     "Keep only these fields of `command`'s payload: dotted keys, arrays are\n"
     "traversed. `fields=None` removes the projection.\n"
     "Applies to everything received for that command: RPC replies and events.\n"
     "\n"
     "Each field is a path of keys joined by '.' ('units.pos.x'): 'units' keeps that member\n"
     "whole, 'units.pos.x' keeps only x inside pos inside units, and a path continues into\n"
     "every element of an array it meets (a top-level array too). Members outside every path\n"
     "are skipped while parsing, never built. A wanted member that is absent stays absent;\n"
     "scalars are kept where an object was expected. Commands compare ASCII lower-cased.\n"
     "ValueError for no field at all, a blank path, or an empty key ('a.', '.a', 'a..b')."},
    {"stats", stats, METH_NOARGS,
     "stats($self)\n--\n\n"
     "A snapshot of the client's health as a plain dict, cheap enough to take every second:\n"
     "connected; sessions (started since construction); session_seconds (since the current\n"
     "session connected, or None); messages_in, messages_out; bytes_in, bytes_out (on the\n"
     "wire: after TLS, before inflation); bytes_inflated (what compressed messages inflated\n"
     "to); events_queued, raw_queued, dropped_events, dropped_raw; rpcs_sent, rpcs_answered,\n"
     "rpc_timeouts; rpc_p50_ms, rpc_p99_ms (round trips of the last 1000 answered RPCs, or None\n"
     "before the first)."},
    {"__aenter__", client_aenter, METH_NOARGS,
     "__aenter__($self, /)\n--\n\n"
     "Starts run() in the background and returns the client once it has connected for the\n"
     "first time; every lifecycle notice stays queued, that first ('connected', None)\n"
     "included. When the run ends before connecting, raises why: what run() raises for a\n"
     "setting that can never work, ConnectionError 'gave up after {n} attempts: {last\n"
     "failure}' (kind 'RetriesExhausted') when max_retries attempts in a row failed, or\n"
     "RuntimeError 'client stopped' after a shutdown(). RuntimeError 'client already running'\n"
     "while another run() is active. Cancelling the entry stops the run."},
    {"__aexit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_aexit)), METH_FASTCALL,
     "__aexit__($self, exc_type, exc_value, traceback, /)\n--\n\n"
     "Calls shutdown() and waits for the run to end. When the run had already given up\n"
     "(max_retries failed attempts in a row after the block was entered), raises that\n"
     "ConnectionError 'gave up after ...', unless the block itself raised: the block's\n"
     "exception always wins."},
    {nullptr, nullptr, 0, nullptr},
};

// Appended after the generated "ClientCore(...)\n--\n\n" signature, so this text is the class's
// description and holds no signature of its own.
const char kClassBody[] =
    "A long-lived, self-reconnecting client of one game server, over WebSocket (ws://, wss://,\n"
    "http://, https://; permessage-deflate) or plain TCP (0x00-terminated messages; URLs\n"
    "containing x7q- unless force_ws=True), directly or through an HTTP, HTTPS or SOCKS5 proxy.\n"
    "\n"
    "    async with ClientCore('wss://play.example/socket', origin='https://play.example') as c:\n"
    "        await c.set_handler_commands(['gam'])\n"
    "        reply = await c.send_rpc('gbd', {'id': 7})\n"
    "        async for command, status, error_code, description, payload in c.events(): ...\n"
    "\n"
    "url: the game server. Checked when connecting; one that can never work ends run().\n"
    "server_header: the zone field of every %xt% message sent (default empty).\n"
    "username, user_agent, user_agents: the browser identity: user_agent as given, else the\n"
    "    entry of user_agents the username's hash picks, else a default.\n"
    "proxy: 'host:port' (HTTP) or http://, https://, socks://, socks5://, socks5h:// URLs with\n"
    "    optional user:password@ (written as the proxy expects it; shown only as ***).\n"
    "origin: the Origin header of the WebSocket upgrade (pass the game's own).\n"
    "error_codes: code -> description, for event and rejection tuples.\n"
    "rpc_qsize: RPC calls that may wait at once. evt_qsize: capacity of the event queue and of\n"
    "    the raw queue (each also holds at most 64 MiB of message text).\n"
    "connection_delay, connection_max_delay: the first and the largest back-off (seconds);\n"
    "    max_retries: failed attempts in a row before run() gives up; stable_after: seconds\n"
    "    a session must last for the next failure to count as the first again.\n"
    "ws_proxy, ws_proxy_port, ws_proxy_token: a token-protected WebSocket endpoint on\n"
    "    127.0.0.1 for local programs (port 0: any free port), open while run() runs.\n"
    "ok_error_codes: error codes that still count as success (default [0, 453]).\n"
    "connect_timeout: seconds one connection attempt may take, name lookup, proxy, TCP, TLS\n"
    "    and upgrade together; then it fails as 'I/O error: connection attempt timed out' and\n"
    "    is retried like any other.\n"
    "tls_ca_pem: PEM text of CA certificates to trust beside the compiled-in web roots (a\n"
    "    company's TLS-inspecting proxy, a test server's own CA), for wss:// and https://\n"
    "    servers and HTTPS proxies. Text, not a file name: read a file yourself.\n"
    "\n"
    "Options that break a rule raise ValueError (a ClientError of kind 'InvalidOption').";

// The class's text signature, written from the options' defaults, then its description.
const std::string& class_doc() {
  // A function-local static, built once at first use and thread-safe under C++11, which keeps the
  // class text valid for the rest of the process.
  static const std::string doc = [] {
    std::string d = "ClientCore(";
    for (std::size_t i = 0; i < kParameterCount; ++i) {
      // For example the output begins "ClientCore(url, server_header=None, ...": url shows no
      // default because its text is empty, and each optional member shows =None.
      if (i) d += ", ";
      d += kParameters[i].name;
      if (std::string shown = kParameters[i].default_text(); !shown.empty()) d += "=" + shown;
    }
    return d + ")\n--\n\n" + kClassBody;
  }();
  // The type's doc slot takes this string's c_str(), which stays valid because the string lives
  // for the rest of the process.
  return doc;
}

}  // namespace

// Builds the ClientCore heap type from the merged method table and the generated class text, then
// adds it to the module.
int add_client_core_type(PyObject* module) {
  // Both method tables go into one, so the type has a single, complete list.
  static std::vector<PyMethodDef> methods;
  // The table is filled only once and never changed afterwards, so later calls keep the pointer
  // given to the type valid instead of appending again and reallocating. The sending methods come
  // first, then g_methods, then one terminating sentinel.
  if (methods.empty()) {
    methods = client_send_methods();
    for (PyMethodDef* m = g_methods; m->ml_name; ++m) methods.push_back(*m);
    methods.push_back({nullptr, nullptr, 0, nullptr});
  }
  // The doc and methods entries cannot be constant expressions, so they start null and are filled
  // in below by index. Slot positions 3 and 5 must stay Py_tp_doc and Py_tp_methods.
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(client_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(client_repr)},
      {Py_tp_doc, nullptr},
      {Py_tp_getset, g_getset},
      {Py_tp_methods, nullptr},
      {0, nullptr},
  };
  // pfunc is a plain void*, hence the const_cast. CPython makes its own copy of tp_doc for a type
  // built from a spec, whereas the methods array is used where it lies and must outlive the type,
  // which the static vector does.
  slots[3].pfunc = const_cast<char*>(class_doc().c_str());
  slots[5].pfunc = methods.data();
  // Immutable type: attributes cannot be set on ClientCore itself. Instances are
  // sizeof(ClientCoreObject), and the item size is 0.
  static PyType_Spec spec = {"quvo_client_linux.ClientCore", sizeof(ClientCoreObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  // Creating the type from the module ties it to that module. A null type returns -1 with the
  // error left set by the failed creation.
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
  return type ? add_public(module, "ClientCore", type.get()) : -1;
}

}  // namespace quvo::py
