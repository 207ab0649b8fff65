// The awaitable bridge: turns work on the process runtime into an asyncio Future of the
// caller's running loop. Runtime threads never touch Python: finished work leaves a
// Python-free Outcome with the loop's waker, and the loop thread converts it and completes
// the Future (so a burst of results costs one wake-up, and a process that exits with work in
// flight never has a runtime thread meet a finalizing interpreter).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/runtime/loop_waker.hpp"
#include "py/ref.hpp"

namespace quvo::py {

// A finished result, built on a runtime thread and converted on the loop thread.
class Outcome : public rt::CompletionPayload {
 public:
  // With the interpreter lock held: a new reference to the result value, or to an exception
  // instance with `is_exception` set. nullptr means a Python error is set and becomes the
  // Future's exception.
  virtual PyObject* build(bool& is_exception) = 0;
  // The Future went away before this result reached it (cancelled, or its loop is gone):
  // results that were taken from somewhere (a queue item) put themselves back.
  virtual void abandon() {}
};
using OutcomePtr = std::unique_ptr<Outcome>;

// An Outcome from a callable run on the loop thread.
template <class F>
class FnOutcome final : public Outcome {
 public:
  explicit FnOutcome(F f) : f_(std::move(f)) {}
  PyObject* build(bool& is_exception) override { return f_(is_exception); }

 private:
  F f_;
};
template <class F>
OutcomePtr make_outcome(F f) {
  return std::make_unique<FnOutcome<F>>(std::move(f));
}

OutcomePtr outcome_none();
OutcomePtr outcome_bool(bool value);
OutcomePtr outcome_int(std::uint64_t value);
OutcomePtr outcome_error(ClientError error);
OutcomePtr outcome_json(json::Value value);

using Work = boost::asio::awaitable<OutcomePtr>;

// Spawns `work` on the runtime (created with defaults if needed) and returns a new Future
// (new reference), or nullptr with an exception set (no running loop: nothing scheduled).
// Cancelling the Future drops the work at its next suspension point.
PyObject* submit(Work work);
// The same for work that takes microseconds (a look-up): when a worker is awake, the caller
// waits for it briefly, so the Future usually comes back already done and the loop neither
// sleeps nor is woken for it.
PyObject* submit_quick(Work work);

// Work that finishes through a callback from any thread rather than as a coroutine.
using Complete = std::function<void(OutcomePtr)>;
using Cancel = std::function<void()>;
// `start` gets the completion function and returns how to cancel the work.
PyObject* submit_direct(const std::function<Cancel(Complete)>& start);

// Runs `job` on the runtime's blocking pool (skipped if the Future is cancelled first).
PyObject* submit_blocking(std::function<OutcomePtr()> job);

// A receiver's wake-up from its turn at a queue, in one of two forms. `start()` makes a Future
// of the running loop that the receiver yields to its task: `wake()`, called from any thread,
// completes it with None through the loop's waker, and the receiver takes its item itself once
// its task resumes, so a task cancelled after the wake-up leaves the item where it was.
// `start_call()` instead calls a function on the loop's thread, for a receiver that completes
// on its own. Used with the interpreter lock held.
class Wakeup {
 public:
  using Call = void (*)(PyObject* target);

  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup() { forget(); }

  // A new Future of `loop`, which must be the running loop (new reference; any earlier wake-up
  // is forgotten), or nullptr with a Python error set. The Future is held by the loop's bridge,
  // not here: the task awaiting it holds the receiver, which must not hold the task in turn.
  PyObject* start(PyObject* loop);
  // Arranges for `call(target)` on `loop`'s thread once woken (any earlier wake-up is
  // forgotten); false with a Python error set. `target` must forget the wake-up before it
  // goes; while `hold` is set the bridge keeps it alive until the call, as a loop keeps the
  // handles it will run.
  bool start_call(PyObject* loop, PyObject* target, Call call, bool hold);
  // Changes whether the bridge keeps the target of a started call alive.
  void hold(PyObject* target, bool hold);
  // What wakes it: safe to call from any thread, and harmless after forget().
  std::function<void()> wake() const;
  // Drops the wake-up: a wake arriving later finds nothing. May release the last reference to
  // a held target, so nothing of the caller's may be touched after it.
  void forget() noexcept {
    if (capsule_) forget_started();
  }
  // Cancels a started Future, so the task awaiting it resumes with CancelledError; false when
  // it was done already or there is none.
  bool cancel();

 private:
  void forget_started() noexcept;

  Ref capsule_;  // keeps the loop's bridge alive while a wake may still arrive
  std::uint64_t ticket_ = 0;
};

// The running event loop (new reference), or nullptr with asyncio's RuntimeError set.
Ref running_loop();

// asyncio.CancelledError (borrowed).
PyObject* cancelled_error();

// A Future of the running loop already done with `value` (new reference), or nullptr with an
// exception set.
PyObject* resolved(PyObject* value);

// Makes sure the process runtime exists (creating it with defaults); false with a Python
// exception set when it cannot be built.
bool ensure_runtime();

// Module-level set-up (imports asyncio's running-loop getter and interns names).
int init_bridge();

}  // namespace quvo::py
