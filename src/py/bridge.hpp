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

// A Future of the running loop that a receiver yields to its task while it waits for its turn
// at a queue: `wake()`, called from any thread, completes it with None through the loop's
// waker. The receiver takes its item itself once its task resumes, so a task cancelled after
// the wake-up leaves the item where it was. The Future is held by the loop's bridge, not here:
// the task awaiting it holds the receiver, which must not hold the task in turn. Used with the
// interpreter lock held.
class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup() { forget(); }

  // A new Future (new reference; any earlier one is forgotten), or nullptr with a Python error
  // set when no loop runs.
  PyObject* start();
  // What wakes the Future: safe to call from any thread, and harmless after forget().
  std::function<void()> wake() const;
  // Drops the Future: a wake arriving later finds nothing to complete.
  void forget() noexcept;
  // Cancels the Future, so the task awaiting it resumes with CancelledError; false when it was
  // done already or there is none.
  bool cancel();

 private:
  Ref capsule_;  // keeps the loop's bridge alive while a wake may still arrive
  std::uint64_t ticket_ = 0;
};

// asyncio.CancelledError (borrowed).
PyObject* cancelled_error();

// A Future of the running loop already done with `value` (new reference), or nullptr with an
// exception set.
PyObject* resolved(PyObject* value);

// A Future of the running loop that completes when `future` does: with None, or with
// `future`'s exception when it raised one and `keep_exception` is set (new reference).
PyObject* follow(PyObject* future, bool keep_exception);

// Makes sure the process runtime exists (creating it with defaults); false with a Python
// exception set when it cannot be built.
bool ensure_runtime();

// Module-level set-up (imports asyncio's running-loop getter and interns names).
int init_bridge();

}  // namespace quvo::py
