/*
 * Creates and caches the module's exception classes and turns core ClientError values into Python
 * exceptions. init_error_types makes the two panic types, then ClientError, then one class for
 * each built-in type a family kind is raised as, deriving from both ClientError and that built-in.
 * add_error_types publishes ClientError and those classes and needs a successful init first.
 * Tables filled once map each kind to its class and to its name, which is set as `kind` on family
 * exceptions. The remaining helpers report internal faults and tag conversion errors with the
 * parameter's name.
 */
#include "py/errors.hpp"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "py/module.hpp"
#include "py/ref.hpp"

namespace quvo::py {
namespace {

// A BaseException subclass, so `except Exception` does not swallow it.
PyObject* g_sync_panic = nullptr;   // BaseException subclass
PyObject* g_async_panic = nullptr;  // Exception subclass
// A per-thread guard against a panic raised while a panic is already being set.
thread_local bool t_in_panic = false;

// Family kinds get a class deriving from ClientError and a built-in, plus a `kind` attribute.
// Plain kinds raise the built-in type itself.
enum class Membership { Family, Plain };

// Each kind's row of core/error_kinds.inc as the binding reads it.
struct KindRow {
  // Holds the address so the table is a constant; the type itself is read when the classes are
  // built.
  PyObject* const* builtin;  // the built-in exception type (the address of CPython's global)
  const char* builtin_name;
  Membership membership;
};

// Each QUVO_ERROR_KIND expands to one row in the include's order, so kRows[i] describes ErrorKind
// i.
const KindRow kRows[] = {
#define QUVO_ERROR_KIND(name, text, raised_as, family) {&PyExc_##raised_as, #raised_as, Membership::family},
#include "core/error_kinds.inc"
#undef QUVO_ERROR_KIND
};
static_assert(std::size(kRows) == kErrorKindCount, "one row per kind");

// ClientError, and for each built-in type a family kind is raised as, the class deriving from
// both: (its name, the built-in type, the class).
PyObject* g_client_error = nullptr;
struct FamilyClass {
  std::string name;
  PyObject* builtin;
  PyObject* type;
};
// One entry per distinct built-in type, so all kinds raised as ConnectionError share a single
// ClientConnectionError class.
std::vector<FamilyClass> g_family;
// Per kind: the class its exceptions are made of, and its name as a str for `kind`.
PyObject* g_class_of[kErrorKindCount] = {};
PyObject* g_kind_name[kErrorKindCount] = {};
PyObject* s_kind = nullptr;

const char kClientErrorDoc[] =
    "The base of every exception raised for one of the client's error kinds.\n"
    "\n"
    "kind: the kind's name, such as 'UrlNoHost', 'NotConnected' or 'RetriesExhausted' (the\n"
    "README lists them all). Each exception is also an instance of the built-in type its kind\n"
    "is raised as (ValueError, ConnectionError, RuntimeError or OSError), so an `except\n"
    "ConnectionError` catches it as well. Argument conversion errors (TypeError,\n"
    "OverflowError) and send_rpc's TimeoutError are plain built-in exceptions.";

// Reuses the class already made for this built-in. Otherwise it creates Client<builtin>, e.g.
// ClientValueError with bases (ClientError, ValueError). It is recorded only on success, so a
// failure leaves no half-made entry.
PyObject* family_class(const KindRow& row) {
  for (const FamilyClass& f : g_family)
    if (f.builtin == *row.builtin) return f.type;
  const std::string name = std::string("Client") + row.builtin_name;
  const std::string qualified = "quvo_client_linux." + name;
  const std::string doc = "A ClientError raised as " + std::string(row.builtin_name) + ".";
  Ref bases = Ref::steal(PyTuple_Pack(2, g_client_error, *row.builtin));
  if (!bases) return nullptr;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc.c_str(), bases.get(), nullptr);
  if (type) g_family.push_back({name, *row.builtin, type});
  return type;
}

// Made once per process; a failed attempt is taken up where it stopped by the next import.
int init_family() {
  // Interned once and used as the attribute name on every family exception.
  if (!s_kind) s_kind = PyUnicode_InternFromString("kind");
  if (!s_kind) return -1;
  if (!g_client_error)
    g_client_error = PyErr_NewExceptionWithDoc("quvo_client_linux.ClientError", kClientErrorDoc, PyExc_Exception,
                                               nullptr);
  if (!g_client_error) return -1;
  for (int i = 0; i < kErrorKindCount; ++i) {
    // Kinds finished by an earlier attempt are skipped, which lets a failed import resume here.
    if (g_kind_name[i] && g_class_of[i]) continue;
    const KindRow& row = kRows[i];
    const std::string_view name = error_kind_name(static_cast<ErrorKind>(i));
    if (!g_kind_name[i]) g_kind_name[i] = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!g_kind_name[i]) return -1;
    // Plain kinds point straight at the built-in global, which this table does not own.
    g_class_of[i] = row.membership == Membership::Family ? family_class(row) : *row.builtin;
    if (!g_class_of[i]) return -1;
  }
  return 0;
}

}  // namespace

// Each type is made only while its global is null, so calling this again resumes or does nothing.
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
  return init_family();
}

// Publishes ClientError and each family class. The panic types are not added here.
int add_error_types(PyObject* module) {
  if (add_public(module, "ClientError", g_client_error) < 0) return -1;
  for (const FamilyClass& f : g_family)
    if (add_public(module, f.name.c_str(), f.type) < 0) return -1;
  return 0;
}

// Calls the type with the message as its single str argument. On failure it returns nullptr with
// the Python error set.
PyObject* exception_object(PyObject* type, std::string_view message) {
  Ref msg = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!msg) return nullptr;
  return PyObject_CallFunctionObjArgs(type, msg.get(), nullptr);
}

// A family kind yields an instance of its Client<builtin> class with `kind` set to the kind's
// name. A plain kind yields the bare built-in instance without `kind`.
PyObject* client_error_object(const ClientError& error) {
  const auto i = static_cast<std::size_t>(error.kind);
  Ref exc = Ref::steal(exception_object(g_class_of[i], error.message()));
  if (!exc || kRows[i].membership == Membership::Plain) return exc.release();
  if (PyObject_SetAttr(exc.get(), s_kind, g_kind_name[i]) < 0) return nullptr;
  return exc.release();
}

void set_client_error(const ClientError& error) {
  Ref exc = Ref::steal(client_error_object(error));
  // Raising with the instance's own type keeps the family class. If building the instance failed,
  // the error from that attempt stays set instead.
  if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

void set_sync_panic(std::string_view what) {
  // A second panic on the same thread while the first is being set aborts the process. Before
  // init, SystemError stands in for the panic type.
  if (t_in_panic) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
  t_in_panic = true;
  PyErr_SetString(g_sync_panic ? g_sync_panic : PyExc_SystemError, std::string(what).c_str());
  t_in_panic = false;
}

// Returns the exception object without setting it, for a Future to raise later.
PyObject* async_panic_object(std::string_view what) {
  std::string msg = "internal fault in awaitable: " + std::string(what);
  return exception_object(g_async_panic ? g_async_panic : PyExc_SystemError, msg);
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
