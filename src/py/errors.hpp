// The single translation point from core errors to Python exceptions, plus the panic
// exceptions raised when an internal fault is caught at the boundary. A kind's exception type
// comes from core/error_kinds.inc: the built-in type, and for the client's own family a class
// deriving from both quvo_client_linux.ClientError and that type, with the kind's name in
// `kind`.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "py/python.hpp"

namespace quvo::py {

// Creates the exception types (ClientError and its classes, the panics); called by the
// module's execution step before anything can raise.
int init_error_types();
// Adds ClientError and the classes deriving from it to the module.
int add_error_types(PyObject* module);

// Sets the Python exception for a client error (type by kind, message as the only argument,
// `kind` set for the family's).
void set_client_error(const ClientError& error);
// A new exception object for a client error, for delivery through a Future.
PyObject* client_error_object(const ClientError& error);
// A new exception object of `type` with `message` as its only argument.
PyObject* exception_object(PyObject* type, std::string_view message);

// Internal fault inside a synchronous entry point: a BaseException subclass.
void set_sync_panic(std::string_view what);
// Internal fault inside an awaitable's body: an Exception subclass (new reference).
PyObject* async_panic_object(std::string_view what);


// Adds "while processing '{}'" to the exception being raised.
void add_argument_note(const char* parameter);

// Catch-all for the entry points CPython calls, which are all noexcept: no C++ exception may
// unwind into the interpreter.
#define QUVO_PY_GUARD_BEGIN try {
#define QUVO_PY_GUARD_END(failure)                                      \
  }                                                                     \
  catch (const std::exception& e) {                                     \
    ::quvo::py::set_sync_panic(e.what());                               \
    return failure;                                                     \
  }                                                                     \
  catch (...) {                                                         \
    ::quvo::py::set_sync_panic("unknown C++ exception");                \
    return failure;                                                     \
  }

}  // namespace quvo::py
