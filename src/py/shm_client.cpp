// SHMClient: placeholder type until the shared-memory reader's binding lands.
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "py/ref.hpp"

namespace quvo::py {
namespace {

PyObject* shm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const ArgMatcher kCtor("SHMClient", {"shm_name"}, 1);
  PyObject* a[1];
  if (!kCtor.match(args, kwargs, a)) return nullptr;
  std::string name;
  if (!arg_str(a[0], "shm_name", name)) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return alloc(type, 0);
}

}  // namespace

int add_shm_client_type(PyObject* module) {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(shm_new)},
      {Py_tp_doc, const_cast<char*>("SHMClient(shm_name)\n--\n\n")},
      {0, nullptr},
  };
  static PyType_Spec spec = {"quvo_client_linux.SHMClient", sizeof(PyObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
  return type ? add_public(module, "SHMClient", type.get()) : -1;
}

}  // namespace quvo::py
