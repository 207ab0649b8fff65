// `async with client:` runs the client for the block. The entry starts a run and returns once it
// has connected, raising what ended it when it ends first; the exit stops the run, waits for
// its end and raises what ended it (a retry budget that ran out), unless the block raised. The
// run's outcome travels in a core RunOutcome, never in a Future of its own, so no exception is
// ever left in a Future that nobody awaits.
#include "core/client/run_outcome.hpp"
#include "core/client/supervisor.hpp"
#include "py/bridge.hpp"
#include "py/client_core.hpp"
#include "py/errors.hpp"

namespace quvo::py {

using client::ClientShared;
using client::RunOutcome;

namespace {

// The block's run: its outcome says when it connected and how it ended; the body itself
// always resolves to None. `ticket` lives in the frame, as run()'s does.
Work block_run(std::shared_ptr<ClientShared> shared, ClientShared::RunTicket ticket,
               std::shared_ptr<RunOutcome> outcome) {
  // A run dropped before its end (the runtime going away) still ends its outcome.
  struct EndsOutcome {
    RunOutcome& outcome;
    ~EndsOutcome() { outcome.ended(ClientError{ErrorKind::ClientStopped, {}}); }
  } ends{*outcome};
  client::SupervisorOptions options;
  options.on_connected = [outcome] { outcome->connected(); };
  auto end = co_await client::run_supervisor(std::move(shared), options);
  outcome->ended(end ? std::move(end->gave_up) : std::optional<ClientError>(std::move(end).error()));
  co_return outcome_none();
}

// Waits for the run to connect. A wait given up (the entering task cancelled, a time-out around
// the `async with`) stops the run it started: no exit will come to do it.
Work enter(std::shared_ptr<ClientShared> shared, std::shared_ptr<RunOutcome> outcome, PyObject* self) {
  struct StopsUnlessAnswered {
    ClientShared& shared;
    bool answered = false;
    ~StopsUnlessAnswered() {
      if (!answered) shared.request_shutdown();
    }
  } stops{*shared};
  auto ended = co_await outcome->entered();
  stops.answered = true;
  if (ended) co_return outcome_error(std::move(*ended));
  // Built on the loop's thread while the Future is not yet done, and so while its done-callback
  // (see client_aenter) still holds the client: the outcome may be dropped on a runtime thread,
  // where it must own no Python reference.
  co_return make_outcome([self](bool&) -> PyObject* { return Py_NewRef(self); });
}

Work leave(std::shared_ptr<RunOutcome> outcome, bool block_raised) {
  auto ended = co_await outcome->finished();
  if (ended && !block_raised) co_return outcome_error(std::move(*ended));
  co_return outcome_none();
}

// A done-callback that does nothing but hold the object it is bound to until the Future is done.
PyObject* hold_until_done(PyObject*, PyObject*) noexcept { Py_RETURN_NONE; }
PyMethodDef g_hold_def = {"_quvo_hold", hold_until_done, METH_O, nullptr};

}  // namespace

PyObject* client_aenter(PyObject* self, PyObject*) noexcept {
  QUVO_PY_GUARD_BEGIN
  auto shared = shared_ref(self);
  if (shared->run_pending()) {
    set_client_error(make_error(ErrorKind::AlreadyRunning));
    return nullptr;
  }
  auto outcome = std::make_shared<RunOutcome>();
  ClientShared::RunTicket ticket(shared);
  Ref run = Ref::steal(submit(block_run(shared, std::move(ticket), outcome)));
  if (!run) return nullptr;
  Ref entered = Ref::steal(submit(enter(shared, outcome, self)));
  Ref hold = entered ? Ref::steal(PyCFunction_New(&g_hold_def, self)) : Ref();
  Ref added = hold ? Ref::steal(PyObject_CallMethod(entered.get(), "add_done_callback", "O", hold.get())) : Ref();
  if (!added) {
    shared->request_shutdown();  // nobody will wait for this run
    return nullptr;
  }
  reinterpret_cast<ClientCoreObject*>(self)->block_run = std::move(outcome);
  return entered.release();
  QUVO_PY_GUARD_END(nullptr)
}

PyObject* client_aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  QUVO_PY_GUARD_BEGIN
  const bool block_raised = nargs > 0 && args[0] != Py_None;
  shared_of(self).request_shutdown();
  auto outcome = std::move(reinterpret_cast<ClientCoreObject*>(self)->block_run);
  if (!outcome) return resolved(Py_None);
  return submit(leave(std::move(outcome), block_raised));
  QUVO_PY_GUARD_END(nullptr)
}

}  // namespace quvo::py
