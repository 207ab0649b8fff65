// Instances of the module's heap types hold one shared reference to a core object; these
// allocate and free such instances.
#pragma once

#include <memory>
#include <new>

#include "py/python.hpp"

namespace quvo::py {

template <class Obj, class T>
PyObject* alloc_holding(PyTypeObject* type, std::shared_ptr<T> Obj::*field, std::shared_ptr<T> value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  new (&(reinterpret_cast<Obj*>(self)->*field)) std::shared_ptr<T>(std::move(value));
  return self;
}

template <class Obj, class T>
void dealloc_holding(PyObject* self, std::shared_ptr<T> Obj::*field) {
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&(reinterpret_cast<Obj*>(self)->*field));
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);  // heap types are referenced by their instances
}

}  // namespace quvo::py
