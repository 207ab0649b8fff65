// The ClientCore Python type: an object holding one shared reference to its ClientShared.
#pragma once

#include <memory>

#include "core/client/shared.hpp"
#include "py/python.hpp"

namespace quvo::py {

struct ClientCoreObject {
  PyObject_HEAD
  std::shared_ptr<client::ClientShared> shared;
};

inline client::ClientShared& shared_of(PyObject* self) {
  return *reinterpret_cast<ClientCoreObject*>(self)->shared;
}
inline std::shared_ptr<client::ClientShared> shared_ref(PyObject* self) {
  return reinterpret_cast<ClientCoreObject*>(self)->shared;
}

// Method tables contributed by the files that implement them (sending, RPC, run).
extern PyMethodDef kClientSendMethods[];

}  // namespace quvo::py
