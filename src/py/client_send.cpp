// ClientCore's sending side: run, the five send methods and send_rpc. Each formats its text
// during the call and leaves the waiting to the runtime.
#include <vector>

#include "core/client/direct_call.hpp"
#include "core/client/messages.hpp"
#include "core/runtime/runtime.hpp"
#include "core/client/rpc.hpp"
#include "core/client/supervisor.hpp"
#include "core/json/writer.hpp"
#include "py/args.hpp"
#include "py/bridge.hpp"
#include "py/client_core.hpp"
#include "py/errors.hpp"
#include "py/pyjson.hpp"

namespace quvo::py {

using client::ClientShared;
using client::Text;

namespace {

// `ticket` lives in the coroutine's frame, so the run ends when the frame goes, whether the
// body ran to its end or was dropped before it started.
Work run_body(std::shared_ptr<ClientShared> shared, ClientShared::RunTicket ticket) {
  // The supervisor's result is either a success, which the Future sees as None, or an error, which
  // the Future raises; `shared` is moved in, so this frame keeps the client alive until the
  // supervisor returns.
  auto r = co_await client::run_supervisor(std::move(shared));
  co_return r ? outcome_none() : outcome_error(std::move(r).error());
}

// run() takes no arguments. The guard macros wrap the body so that a fault inside ends as a
// nullptr return instead of crossing the noexcept boundary.
PyObject* run(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  return start_run(self);
  QUVO_PY_GUARD_END(nullptr)
}

// Declared here because reply_outcome falls back to it for the outcomes that ReplyOutcome does not
// hold.
OutcomePtr rpc_outcome(client::RpcOutcome outcome);

// Builds the 4-tuple that send_rpc resolves to on a refusal: the marker string, status and error
// code as ints, and the description. The description is passed with its explicit length, so it is
// copied whole even with embedded NULs or no terminator.
PyObject* rejection_tuple(const client::RpcRejection& r) {
  return Py_BuildValue("(siis#)", "__quvo_rpc_rejected__", r.status, r.error_code, r.description.data(),
                       static_cast<Py_ssize_t>(r.description.size()));
}

// A reply on its way to its Future; when the Future went away meanwhile (a cancelled send_rpc)
// the reply is handed on to the next caller of the same command. It is either built or handed
// on, never both, so it is held once, not copied.
class ReplyOutcome final : public Outcome {
 public:
  ReplyOutcome(std::shared_ptr<ClientShared> shared, std::string key, client::RpcOutcome outcome)
      : shared_(std::move(shared)), key_(std::move(key)), outcome_(std::move(outcome)) {}
  // A JSON value becomes the matching Python object. Anything else held here is a rejection,
  // because reply_outcome builds this class only for those two alternatives.
  PyObject* build(bool&) override {
    if (auto* v = std::get_if<json::Value>(&outcome_)) return json_to_python(*v);
    return rejection_tuple(std::get<client::RpcRejection>(outcome_));
  }
  // Moves outcome_ out, so this must run at most once. key_ chooses which command's next waiting
  // caller receives the reply.
  void abandon() override { client::hand_on_reply(*shared_, key_, std::move(outcome_)); }

 private:
  // Owning the shared state lets abandon reach the reply queue even after the Python side has let
  // go of the client.
  std::shared_ptr<ClientShared> shared_;
  std::string key_;
  client::RpcOutcome outcome_;  // a value or a rejection
};

// Only values and rejections can be handed on to another caller, so only they get a ReplyOutcome.
// RpcSent and ClientError go to rpc_outcome, which turns RpcSent into True and an error into the
// raised exception.
OutcomePtr reply_outcome(const std::shared_ptr<ClientShared>& shared, const std::string& key,
                         client::RpcOutcome outcome) {
  if (std::holds_alternative<json::Value>(outcome) || std::holds_alternative<client::RpcRejection>(outcome))
    return std::make_unique<ReplyOutcome>(shared, key, std::move(outcome));
  return rpc_outcome(std::move(outcome));
}

// Starts the call straight into the session's queue. When the queue is full the text waits
// in line and the caller's Future with it, which applies the back-pressure.
PyObject* start_direct(PyObject* self, client::RpcCall call, bool is_rpc) {
  // Taken before submit_direct so that the completion lambda below can hold its own reference.
  auto shared = shared_ref(self);
  // The factory captures `call` and `shared` by reference, so it relies on submit_direct calling
  // it before start_direct returns. It receives the Future's completion and returns what cancels
  // the call.
  return submit_direct([&](Complete complete) -> Cancel {
    // The key is copied before `call` is moved into DirectCall::start, because the completion
    // still needs it to hand on an abandoned reply.
    std::string key = call.key;
    auto handle = client::DirectCall::start(
        shared, std::move(call),
        [complete, is_rpc, shared, key = std::move(key)](client::RpcOutcome outcome) {
          // For the plain send methods, a written text resolves to None. send_rpc with sync=False
          // instead reaches rpc_outcome through reply_outcome and resolves to True, as its
          // docstring says.
          if (!is_rpc && std::holds_alternative<client::RpcSent>(outcome)) return complete(outcome_none());
          complete(reply_outcome(shared, key, std::move(outcome)));
        },
        rt::current()->deadlines());
    // The Cancel holds its own copy of the handle, so cancelling the Future later still reaches
    // the call after this lambda's locals are gone.
    return Cancel([handle] { handle->cancel(); });
  });
}

// Every plain send goes out as one text message with sync false, so it waits for no reply.
PyObject* send_text_future(PyObject* self, std::string text) {
  client::RpcCall call;
  call.message = client::make_text(std::move(text));
  call.sync = false;
  return start_direct(self, std::move(call), false);
}

// The trailing number is how many leading parameters are required. Here the single `message`
// argument must be given, either positionally or by keyword.
const ArgMatcher kSend("send", {"message"}, 1);
PyObject* send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[1];
  std::string message;
  // Each failed check leaves a Python exception set, so returning nullptr is enough. The text is
  // formatted only after both checks pass.
  if (!kSend.match(args, nargs, kwnames, a) || !arg_str(a[0], "message", message)) return nullptr;
  return send_text_future(self, std::move(message));
  QUVO_PY_GUARD_END(nullptr)
}

const ArgMatcher kSendMessage("send_message", {"parts"}, 1);
PyObject* send_message(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[1];
  std::vector<std::string> parts;
  if (!kSendMessage.match(args, nargs, kwnames, a) || !arg_str_list(a[0], "parts", parts)) return nullptr;
  // format_parts joins the parts with %, e.g. ['xt', 'zone', 'cmd', '1'] gives %xt%zone%cmd%1%,
  // per the docstring.
  return send_text_future(self, client::format_parts(parts));
  QUVO_PY_GUARD_END(nullptr)
}

const ArgMatcher kSendRaw("send_raw_message", {"command", "data"}, 2);
PyObject* send_raw_message(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[2];
  std::string command;
  std::vector<std::string> data;
  if (!kSendRaw.match(args, nargs, kwnames, a) || !arg_str(a[0], "command", command) ||
      !arg_str_list(a[1], "data", data))
    return nullptr;
  // Per the docstring, a server header `zone`, command `cmd` and data ['a', 'b'] give
  // %xt%zone%cmd%a%b%.
  return send_text_future(self, client::format_raw_message(shared_of(self).settings.server_header, command, data));
  QUVO_PY_GUARD_END(nullptr)
}

// The compact JSON text of any convertible object, or the converter's error raised.
bool json_text_of(PyObject* obj, std::string& out) {
  auto value = python_to_json(obj);
  // A conversion failure is raised as the converter's ClientError, so callers only need to return
  // nullptr.
  if (!value) {
    set_client_error(value.error());
    return false;
  }
  // Per send_json_message's docstring, the compact text has sorted keys and writes NaN and
  // infinities as null.
  out = json::to_text(*value);
  return true;
}

const ArgMatcher kSendJson("send_json_message", {"command", "data"}, 2);
PyObject* send_json_message(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[2];
  std::string command, json_text;
  if (!kSendJson.match(args, nargs, kwnames, a) || !arg_str(a[0], "command", command) ||
      !json_text_of(a[1], json_text))
    return nullptr;
  return send_text_future(self,
                          client::format_json_message(shared_of(self).settings.server_header, command, json_text));
  QUVO_PY_GUARD_END(nullptr)
}

const ArgMatcher kSendXml("send_xml_message", {"t", "action", "r", "data"}, 4);
PyObject* send_xml_message(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[4];
  std::string t, action, r, data;
  // All four XML fields are required strings. Per the docstring, format_xml_message inserts them
  // unescaped.
  if (!kSendXml.match(args, nargs, kwnames, a) || !arg_str(a[0], "t", t) || !arg_str(a[1], "action", action) ||
      !arg_str(a[2], "r", r) || !arg_str(a[3], "data", data))
    return nullptr;
  return send_text_future(self, client::format_xml_message(t, action, r, data));
  QUVO_PY_GUARD_END(nullptr)
}

// Turns each RpcOutcome alternative into what the Future resolves to: RpcSent becomes True, a JSON
// value its Python object, a rejection the marker tuple, and a ClientError the raised exception.
OutcomePtr rpc_outcome(client::RpcOutcome outcome) {
  struct Visitor {
    OutcomePtr operator()(client::RpcSent) { return outcome_bool(true); }
    OutcomePtr operator()(json::Value& v) { return outcome_json(std::move(v)); }
    OutcomePtr operator()(client::RpcRejection& r) {
      // The rejection is moved into the closure and the tuple is made only when build runs, so
      // this outcome owns no Python object until then.
      return make_outcome([r = std::move(r)](bool&) -> PyObject* { return rejection_tuple(r); });
    }
    OutcomePtr operator()(ClientError& e) { return outcome_error(std::move(e)); }
  };
  // visit passes the variant as an lvalue, which is why the overloads take non-const references
  // and move out of them.
  return std::visit(Visitor{}, outcome);
}

// Only `command` is required. A slot left out stays null, and the checks below treat a null slot
// as not given.
const ArgMatcher kSendRpc("send_rpc", {"command", "data", "expect", "sync", "timeout"}, 1);
PyObject* send_rpc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[5];
  if (!kSendRpc.match(args, nargs, kwnames, a)) return nullptr;
  std::string command;
  std::optional<std::string> expect;
  // Defaults: data sends {} (also when None is passed), and sync and timeout take the core's
  // constants, the same ones shown in the signature built by client_send_methods.
  std::string json_text = "{}";
  bool sync = client::kDefaultRpcSync;
  double timeout = client::kDefaultRpcTimeout;
  if (!arg_str(a[0], "command", command)) return nullptr;
  if (a[1] && a[1] != Py_None && !json_text_of(a[1], json_text)) return nullptr;
  if (!arg_opt_str(a[2], "expect", expect)) return nullptr;
  if (a[3] && !arg_bool(a[3], "sync", sync)) return nullptr;
  if (a[4] && !arg_double(a[4], "timeout", timeout)) return nullptr;
  // make_rpc_call takes a view. It points into `expect`, which lives until the end of this call.
  std::optional<std::string_view> expect_view;
  if (expect) expect_view = *expect;
  auto call = client::make_rpc_call(shared_of(self).settings, command, json_text, expect_view, sync, timeout);
  // With is_rpc true, a sync=False RpcSent resolves to True rather than to the None that plain
  // sends get.
  return start_direct(self, std::move(call), true);
  QUVO_PY_GUARD_END(nullptr)
}

// The leading "run($self)\n--\n\n" follows CPython's text-signature convention, so the signature
// is read from it and the rest becomes the docstring.
const char kRunDoc[] =
    "run($self)\n--\n\n"
    "Connects and keeps the client connected until shutdown(): reconnects after a failure\n"
    "with a growing, jittered delay (connection_delay up to connection_max_delay) until\n"
    "max_retries attempts in a row have failed. Notices go to recv_lifecycle(). Resolves to\n"
    "None once stopped; raises the error of a URL or proxy setting that can never work\n"
    "(after its 'disconnected' notice and ('stopped', None)), RuntimeError 'client already\n"
    "running' when another run() is active, or an error opening the ws_proxy endpoint.\n"
    "`async with client:` runs it for the block instead.";

// This is the body only; client_send_methods prefixes it with a signature line that holds the real
// defaults.
const char kSendRpcBody[] =
    "Sends %xt%<server_header>%<command>%1%<JSON of data>% and waits for the reply, matched by\n"
    "its command alone (the protocol carries no request id): the oldest waiting call for that\n"
    "command gets the next reply with it. Resolves to the reply's payload (a dict, or {} for\n"
    "none), or to the tuple ('__quvo_rpc_rejected__', status, error_code, description) when\n"
    "the server refused (status other than 1, or an error code outside ok_error_codes).\n"
    "\n"
    "data: any JSON-convertible object; None sends {}.\n"
    "expect: the command of the reply, when it differs from `command` (compared lower-cased).\n"
    "sync: False only sends, and resolves to True once the text is written.\n"
    "timeout: seconds to wait, counted from when the text is queued; then TimeoutError.\n"
    "Raises ConnectionError while not connected, RuntimeError 'RPC queue limit reached'\n"
    "when rpc_qsize calls already wait.";

}  // namespace

// The ticket is made here and moved into the coroutine, whose frame then owns it. The run
// therefore counts as started from this call until that frame is destroyed.
PyObject* start_run(PyObject* self) {
  auto shared = shared_ref(self);
  ClientShared::RunTicket ticket(shared);
  return submit(run_body(std::move(shared), std::move(ticket)));
}

// The table of ClientCore's sending methods; send_rpc's signature shows the core's defaults.
std::vector<PyMethodDef> client_send_methods() {
  // A function-local static is built once, so the c_str() stored in the method table stays valid
  // for the rest of the process. The defaults it shows come from the same constants send_rpc uses,
  // so the signature and the behaviour agree.
  static const std::string send_rpc_doc = "send_rpc($self, command, data=None, expect=None, sync=" +
                                          py_literal(client::kDefaultRpcSync) +
                                          ", timeout=" + py_literal(client::kDefaultRpcTimeout) + ")\n--\n\n" +
                                          kSendRpcBody;
  // Each fast-call entry goes through QUVO_FASTCALL with METH_FASTCALL | METH_KEYWORDS, matching
  // the (args, nargs, kwnames) signatures above. run uses METH_NOARGS.
  return {
      {"run", run, METH_NOARGS, kRunDoc},
      {"send", QUVO_FASTCALL(send), METH_FASTCALL | METH_KEYWORDS,
       "send($self, message)\n--\n\n"
       "Sends `message` as it is (one text message; TCP adds the 0x00, WebSocket frames it).\n"
       "Resolves to None once written; ConnectionError while not connected."},
      {"send_message", QUVO_FASTCALL(send_message), METH_FASTCALL | METH_KEYWORDS,
       "send_message($self, parts)\n--\n\n"
       "Sends %<parts joined by %>%, e.g. ['xt', 'zone', 'cmd', '1'] -> %xt%zone%cmd%1%."},
      {"send_raw_message", QUVO_FASTCALL(send_raw_message), METH_FASTCALL | METH_KEYWORDS,
       "send_raw_message($self, command, data)\n--\n\n"
       "Sends %xt%<server_header>%<command>%<data joined by %>% (data: a sequence of str)."},
      {"send_json_message", QUVO_FASTCALL(send_json_message), METH_FASTCALL | METH_KEYWORDS,
       "send_json_message($self, command, data)\n--\n\n"
       "Sends %xt%<server_header>%<command>%1%<compact JSON of data>% without waiting for a\n"
       "reply (send_rpc waits for one). Keys are written sorted; NaN and infinities as null."},
      {"send_xml_message", QUVO_FASTCALL(send_xml_message), METH_FASTCALL | METH_KEYWORDS,
       "send_xml_message($self, t, action, r, data)\n--\n\n"
       "Sends <msg t='<t>'><body action='<action>' r='<r>'><data></body></msg> (nothing escaped)."},
      {"send_rpc", QUVO_FASTCALL(send_rpc), METH_FASTCALL | METH_KEYWORDS, send_rpc_doc.c_str()},
  };
}

}  // namespace quvo::py
