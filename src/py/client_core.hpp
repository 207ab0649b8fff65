// The ClientCore Python type: an object holding one shared reference to its ClientShared.
#pragma once

#include <memory>
#include <vector>

#include "core/client/run_outcome.hpp"
#include "core/client/shared.hpp"
#include "py/python.hpp"
#include "py/receive.hpp"
#include "py/ref.hpp"

namespace quvo::py {

struct ClientCoreObject {
  PyObject_HEAD
  std::shared_ptr<client::ClientShared> shared;
  ReceivePace pace;  // touched only with the interpreter lock held
  EventNames names;  // likewise
  // The run `async with` started, from its entry to its exit; touched with the interpreter lock.
  std::shared_ptr<client::RunOutcome> block_run;
};

inline client::ClientShared& shared_of(PyObject* self) {
  return *reinterpret_cast<ClientCoreObject*>(self)->shared;
}
inline ReceivePace& pace_of(PyObject* self) { return reinterpret_cast<ClientCoreObject*>(self)->pace; }
inline EventNames& names_of(PyObject* self) { return reinterpret_cast<ClientCoreObject*>(self)->names; }
inline std::shared_ptr<client::ClientShared> shared_ref(PyObject* self) {
  return reinterpret_cast<ClientCoreObject*>(self)->shared;
}

// The methods client_send.cpp implements (sending, RPC, run).
std::vector<PyMethodDef> client_send_methods();
// What run() returns: a new Future of the running loop, or nullptr with an exception set.
PyObject* start_run(PyObject* self);
// `async with` (client_with.cpp).
PyObject* client_aenter(PyObject* self, PyObject*) noexcept;
PyObject* client_aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace quvo::py
