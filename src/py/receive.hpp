// What ClientCore's receives return: awaitables that take their item from the client's queue when
// the awaiting task resumes, and async iterators over the three queues.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <string>

#include "py/python.hpp"
#include "py/ref.hpp"

namespace quvo::py {

// A receive that finds its item queued returns it without a loop turn. The producer runs on
// another thread and may never let the queue run dry, so a task draining a client's queues yields
// to the loop on its own now and then: after 512 items or 1 ms without a turn. One per client.
class ReceivePace {
 public:
  bool due() {
    if (items_ >= kItems) return true;
    if (++calls_ % kCallsPerClockRead != 0) return false;  // the clock costs as much as a take
    return std::chrono::steady_clock::now() - since_ >= kSlice;
  }
  void took(std::size_t n) { items_ += static_cast<std::uint32_t>(n); }
  void turned() {
    items_ = calls_ = 0;
    since_ = std::chrono::steady_clock::now();
  }

 private:
  static constexpr std::uint32_t kItems = 512;
  static constexpr std::uint32_t kCallsPerClockRead = 16;
  static constexpr std::chrono::milliseconds kSlice{1};
  std::uint32_t items_ = 0;
  std::uint32_t calls_ = 0;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

// The command and description strings of the last event taken, reused for the next: a client's
// events mostly repeat a few commands and one description. One per client, touched only with
// the interpreter lock held.
struct EventNames {
  std::string command;
  Ref command_text;  // `command` as a str, once set
  std::int32_t error_code = 0;
  Ref description;  // error_code's description as a str, once set
};

enum class Source : unsigned char { Events, Raw, Lifecycle };

// A new receive of `client` (a ClientCore): one item, or with `max_count` > 0 a list of up to
// that many. Nothing is taken until it is awaited.
PyObject* new_receive(PyObject* client, Source source, std::size_t max_count = 0);

// A new async iterator over one of `client`'s queues.
PyObject* new_receive_iterator(PyObject* client, Source source);

// Creates the two types; the module's execution step calls it before ClientCore is added.
int add_receive_types(PyObject* module);

}  // namespace quvo::py
