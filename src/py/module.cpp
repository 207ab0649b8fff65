// The module entry: one execution step that adds ClientCore, SHMClient, init_runtime, the
// ClientError family and __version__.
#include "py/module.hpp"

#include <chrono>

#include "core/runtime/runtime.hpp"
#include "py/bridge.hpp"
#include "py/errors.hpp"
#include "py/receive.hpp"
#include "py/ref.hpp"

namespace quvo::py {

int add_public(PyObject* module, const char* name, PyObject* obj) {
  if (PyModule_AddObjectRef(module, name, obj) < 0) return -1;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return -1;
  }
  Ref n = Ref::steal(PyUnicode_FromString(name));
  return n ? PyList_Append(all.get(), n.get()) : -1;
}

namespace {

// Runtime threads never touch Python, but they must be gone before the process tears down its
// statics and libraries: a worker still running, or still ending, races with that teardown.
// Bounded, so that a worker stuck in a handler cannot hold up the exit.
void stop_runtime_at_exit() noexcept {
  if (auto* rt = rt::current()) rt->stop_and_join(std::chrono::seconds(2));
}

int exec_module(PyObject* module) noexcept {
  QUVO_PY_GUARD_BEGIN
  if (init_error_types() < 0 || init_bridge() < 0) return -1;
  if (add_receive_types(module) < 0 || add_client_core_type(module) < 0) return -1;
  if (add_shm_client_type(module) < 0) return -1;
  if (add_init_runtime(module) < 0 || add_error_types(module) < 0) return -1;
  if (PyModule_AddStringConstant(module, "__version__", QUVO_VERSION) < 0) return -1;
  static bool registered = false;
  if (!registered) {
    registered = true;
    Py_AtExit(stop_runtime_at_exit);
  }
  return 0;
  QUVO_PY_GUARD_END(-1)
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // Process-wide state (the runtime, per-loop bridges) cannot be split per interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

const char kModuleDoc[] =
    "A fast asyncio client for a game server, and zero-copy queries over a game database that\n"
    "another local process publishes in shared memory.\n"
    "\n"
    "ClientCore: a long-lived, self-reconnecting client (WebSocket or plain TCP, optionally\n"
    "through a proxy) with RPCs, event/raw/lifecycle queues and an endpoint for local programs.\n"
    "SHMClient: query(), find_one() and find_by_id() over the published database.\n"
    "init_runtime(): the settings of the one runtime both run on.\n"
    "Receive, ReceiveIterator: what ClientCore's receives and its events()/raw()/lifecycle()\n"
    "return.\n"
    "ClientError: the base of every exception raised for one of the client's error kinds, with\n"
    "the kind's name in `kind`; each is also the built-in exception its kind is raised as\n"
    "(ClientConnectionError is a ConnectionError, ClientValueError a ValueError, and so on).\n"
    "\n"
    "    async with ClientCore('wss://play.example/socket', origin='https://play.example') as c:\n"
    "        reply = await c.send_rpc('gbd', {'id': 7})\n"
    "\n"
    "help(ClientCore) and help(SHMClient) document every option and method.";

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "quvo_client_linux", kModuleDoc, 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace quvo::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quvo_client_linux() noexcept {
  return PyModuleDef_Init(&quvo::py::g_module);
}
