// Registration of the module's types and functions; each adds itself to `__all__`.
#pragma once

#include "py/python.hpp"

namespace quvo::py {

// Adds `obj` under `name` and appends the name to `__all__`. Steals nothing.
int add_public(PyObject* module, const char* name, PyObject* obj);

int add_client_core_type(PyObject* module);
int add_shm_client_type(PyObject* module);
int add_init_runtime(PyObject* module);

}  // namespace quvo::py
