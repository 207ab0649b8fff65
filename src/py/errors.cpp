#include "py/errors.hpp"

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "py/ref.hpp"

namespace quvo::py {
namespace {

PyObject* g_sync_panic = nullptr;   // BaseException subclass
PyObject* g_async_panic = nullptr;  // Exception subclass
thread_local bool t_in_panic = false;

// The exception type of each kind, in the enum's order: a bad setting or argument is a
// ValueError, a failed network or peer a ConnectionError, everything else a RuntimeError
// unless a more specific built-in type says it better.
PyObject* type_for(ErrorKind kind) {
  PyObject* const types[] = {
      PyExc_ConnectionError,  // NotConnected
      PyExc_ValueError,       // UrlNoHost
      PyExc_ValueError,       // InvalidProxy
      PyExc_ValueError,       // UnsupportedProxyScheme
      PyExc_ConnectionError,  // ProxyConnectFailed
      PyExc_ConnectionError,  // TlsFailed
      PyExc_RuntimeError,     // TcpIncompletePacket
      PyExc_RuntimeError,     // InvalidUtf8Packet
      PyExc_ConnectionError,  // WebSocketFailed
      PyExc_ConnectionError,  // IoFailed
      PyExc_RuntimeError,     // UrlParse
      PyExc_RuntimeError,     // OutgoingQueueClosed
      PyExc_ConnectionError,  // SendFailed
      PyExc_RuntimeError,     // RpcQueueFull
      PyExc_RuntimeError,     // AlreadyRunning
      PyExc_RuntimeError,     // ClientStopped
      PyExc_ValueError,       // InvalidOption
      PyExc_ValueError,       // InvalidFieldPath
      PyExc_ValueError,       // InvalidWhereClause
      PyExc_ValueError,       // InvalidJson
      PyExc_RuntimeError,     // ShmFailed
      PyExc_TimeoutError,     // RpcTimeout
      PyExc_RuntimeError,     // RuntimeFailed
      PyExc_RuntimeError,     // RuntimeAlreadyInitialized
      PyExc_OSError,          // SystemFailed
      PyExc_RuntimeError,     // TcpMessageTooLarge
  };
  static_assert(std::size(types) == kErrorKindCount, "one exception type per kind");
  return types[static_cast<std::size_t>(kind)];
}

}  // namespace

int init_error_types() {
  if (!g_sync_panic) {
    g_sync_panic = PyErr_NewExceptionWithDoc("quvo_client_linux.PanicException",
                                             "An internal fault caught at the Python boundary.",
                                             PyExc_BaseException, nullptr);
    if (!g_sync_panic) return -1;
  }
  if (!g_async_panic) {
    g_async_panic = PyErr_NewExceptionWithDoc("quvo_client_linux.TaskPanic",
                                              "An internal fault inside an awaitable's work.",
                                              PyExc_Exception, nullptr);
    if (!g_async_panic) return -1;
  }
  return 0;
}

PyObject* exception_object(PyObject* type, std::string_view message) {
  Ref msg = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!msg) return nullptr;
  return PyObject_CallFunctionObjArgs(type, msg.get(), nullptr);
}

PyObject* client_error_object(const ClientError& error) {
  return exception_object(type_for(error.kind), error.message());
}

void set_client_error(const ClientError& error) {
  Ref exc = Ref::steal(client_error_object(error));
  if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

void set_sync_panic(std::string_view what) {
  if (t_in_panic) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
  t_in_panic = true;
  PyErr_SetString(g_sync_panic ? g_sync_panic : PyExc_SystemError, std::string(what).c_str());
  t_in_panic = false;
}

PyObject* async_panic_object(std::string_view what) {
  std::string msg = "internal fault in awaitable: " + std::string(what);
  return exception_object(g_async_panic ? g_async_panic : PyExc_SystemError, msg);
}

void set_reused_awaitable(const char* what) {
  PyErr_Format(PyExc_RuntimeError, "cannot reuse already awaited %s", what);
}

void add_argument_note(const char* parameter) {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", parameter));
  if (note) {
    Ref r = Ref::steal(PyObject_CallMethod(exc, "add_note", "O", note.get()));
    if (!r) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(exc);
}

}  // namespace quvo::py
