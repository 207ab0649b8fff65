// init_runtime(): configures the process runtime before its first use.
#include "core/runtime/runtime.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "py/ref.hpp"

namespace quvo::py {
namespace {

// What init_runtime() gives when called without arguments.
constexpr std::uint64_t kDefaultWorkers = 2;
constexpr std::uint64_t kDefaultBlocking = 16;

const ArgMatcher kInitRuntime("init_runtime", {"worker_threads", "max_blocking_threads"}, 0);

PyObject* init_runtime(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  QUVO_PY_GUARD_BEGIN
  PyObject* a[2];
  // Fills one slot per parameter name and leaves a slot null when that argument is absent, so the
  // defaults below stay in force.
  if (!kInitRuntime.match(args, nargs, kwnames, a)) return nullptr;
  std::uint64_t workers = kDefaultWorkers, blocking = kDefaultBlocking;
  if (a[0] && !arg_u64(a[0], "worker_threads", workers)) return nullptr;
  if (a[1] && !arg_u64(a[1], "max_blocking_threads", blocking)) return nullptr;
  // Checked before anything else so an absurd count never gets as far as starting a thread.
  if (auto checked = rt::check_thread_counts(workers, blocking); !checked) {
    set_client_error(checked.error());
    return nullptr;
  }
  // Checked before building, so a second call starts no threads at all.
  if (rt::current()) {
    set_client_error(make_error(ErrorKind::RuntimeAlreadyInitialized));
    return nullptr;
  }
  rt::RuntimeConfig config;
  // A count of 0 is raised to 1, as the docstring promises: init_runtime(worker_threads=0) builds
  // a runtime with one worker.
  config.worker_threads = workers == 0 ? 1 : static_cast<std::size_t>(workers);
  config.max_blocking_threads = blocking == 0 ? 1 : static_cast<std::size_t>(blocking);
  config.thread_name = "quvo-rt";
  auto built = rt::Runtime::build(config);
  if (!built) {
    set_client_error(built.error());
    return nullptr;
  }
  // A runtime handed back by install means one was installed after the check above; the one just
  // built is dropped and the same error is raised.
  if (auto unused = rt::install(std::move(*built))) {
    set_client_error(make_error(ErrorKind::RuntimeAlreadyInitialized));
    return nullptr;
  }
  Py_RETURN_NONE;
  QUVO_PY_GUARD_END(nullptr)
}

// Built once and kept in a static, because ml_doc holds a raw pointer into it; the defaults come
// from the same constants the function uses. The "--" line lets CPython read the first line as the
// text signature.
const std::string& init_runtime_doc() {
  static const std::string doc =
      "init_runtime(worker_threads=" + py_literal(kDefaultWorkers) + ", max_blocking_threads=" +
      py_literal(kDefaultBlocking) +
      ")\n--\n\n"
      "Configures the process-wide runtime every ClientCore and SHMClient runs on. Call it\n"
      "before the first awaitable call of either class; it raises RuntimeError once the runtime\n"
      "exists (a runtime made on first use, without this call, has one worker per CPU and lets\n"
      "up to " + py_literal(std::uint64_t{rt::default_config().max_blocking_threads}) +
      " threads run queries).\n\n"
      "worker_threads: asynchronous I/O workers (sessions are I/O-bound: 2 to 4 are plenty).\n"
      "max_blocking_threads: at most this many threads run shared-memory queries at once.\n"
      "0 counts as 1; either count above 1024 raises ValueError before any thread starts.";
  return doc;
}

// ml_doc is filled in by add_init_runtime, since the docstring is built at run time; the def must
// outlive every function object made from it.
PyMethodDef g_def = {"init_runtime", QUVO_FASTCALL(init_runtime), METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace

int add_init_runtime(PyObject* module) {
  g_def.ml_doc = init_runtime_doc().c_str();
  Ref modname = Ref::steal(PyUnicode_FromString("quvo_client_linux"));
  Ref fn = Ref::steal(PyCFunction_NewEx(&g_def, nullptr, modname.get()));
  // add_public takes its own reference, so fn's Ref still releases the one made here.
  return fn ? add_public(module, "init_runtime", fn.get()) : -1;
}

}  // namespace quvo::py
