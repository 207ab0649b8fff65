// Test support: a Stream that plays a script. Reads return the scripted chunks (one chunk, or
// what fits of it, per read), then wait for more until the test pushes it or cancels the read;
// writes are recorded, optionally a few bytes at a time, or held until the test lets them
// finish (a peer that stopped reading); and every operation after the first
// n fails, so a loop over n drives each error path of a protocol in turn (Beast's fail_count
// idea). One stream for every suite: two test classes of one name in one program break it.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/transport/stream.hpp"

namespace quvo::testing {

// What the test sees and steers; shared with the stream, which the code under test owns.
struct Script {
  using Item = std::variant<std::string, boost::system::error_code>;

  explicit Script(boost::asio::io_context& io) : io(io) {}

  void push(std::string chunk) { add(std::move(chunk)); }
  void push_eof() { add(boost::system::error_code(boost::asio::error::eof)); }
  void push_error(boost::system::error_code ec) { add(ec); }
  // The peer's whole side at once: `chunks`, then the end of the stream.
  template <class Chunks = std::initializer_list<std::string>>
  void play(const Chunks& chunks) {
    for (const auto& c : chunks) push(std::string(c));
    push_eof();
  }
  // Operations after the first `n` (reads, writes and shutdowns, counted together) fail.
  void fail_after(int n, boost::system::error_code ec = boost::asio::error::connection_reset) {
    failing_from = n;
    fail_with = ec;
  }
  bool read_waiting() const { return pending.has_value(); }
  // Writes from now on wait, unrecorded, until release_writes() (each then completes in full).
  void hold_writes() { holding = true; }
  void release_writes() {
    holding = false;
    auto waiting = std::move(held);
    held.clear();
    for (auto& w : waiting) {
      written.append(w.bytes);
      complete(std::move(w.handler), {}, w.bytes.size());
    }
  }
  bool write_waiting() const { return !held.empty(); }

  boost::asio::io_context& io;
  std::deque<Item> items;
  std::string written;
  int operations = 0;
  int reads = 0;
  int writes = 0;
  bool shut_down = false;
  std::size_t max_write = std::numeric_limits<std::size_t>::max();  // bytes one write takes
  std::size_t smallest_read = std::numeric_limits<std::size_t>::max();  // least room a read offered
  std::optional<int> failing_from;
  boost::system::error_code fail_with;

  // A read waiting for the script to go on.
  struct PendingRead {
    boost::asio::mutable_buffer buffer;
    transport::Stream::IoHandler handler;
  };
  std::optional<PendingRead> pending;
  struct HeldWrite {
    std::string bytes;
    transport::Stream::IoHandler handler;
  };
  bool holding = false;
  std::vector<HeldWrite> held;

  // Counts one operation; whether it is to fail.
  bool next_fails() {
    const int n = operations++;
    return failing_from && n >= *failing_from;
  }

  template <class H>
  void complete(H handler, boost::system::error_code ec, std::size_t n) {
    boost::asio::post(io, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  // Serves a read from the front of the script; false when the script is empty.
  bool serve(boost::asio::mutable_buffer b, transport::Stream::IoHandler& h) {
    if (items.empty()) return false;
    if (auto* ec = std::get_if<boost::system::error_code>(&items.front())) {
      const auto code = *ec;
      items.pop_front();
      complete(std::move(h), code, 0);
      return true;
    }
    auto& chunk = std::get<std::string>(items.front());
    const std::size_t n = std::min(b.size(), chunk.size());
    std::memcpy(b.data(), chunk.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) items.pop_front();
    complete(std::move(h), {}, n);
    return true;
  }

  void add(Item item) {
    items.push_back(std::move(item));
    if (pending) {
      auto p = std::move(*pending);
      pending.reset();
      boost::asio::get_associated_cancellation_slot(p.handler).clear();
      serve(p.buffer, p.handler);
    }
  }
};

class ScriptedStream final : public transport::Stream {
 public:
  explicit ScriptedStream(std::shared_ptr<Script> script) : s_(std::move(script)) {}
  executor_type get_executor() override { return s_->io.get_executor(); }

 protected:
  void do_read_some(boost::asio::mutable_buffer b, IoHandler h) override {
    ++s_->reads;
    s_->smallest_read = std::min(s_->smallest_read, b.size());
    if (s_->next_fails()) return s_->complete(std::move(h), s_->fail_with, 0);
    if (s_->serve(b, h)) return;
    auto slot = boost::asio::get_associated_cancellation_slot(h);
    s_->pending.emplace(Script::PendingRead{b, std::move(h)});
    if (slot.is_connected()) {
      slot.assign([s = s_](boost::asio::cancellation_type) {
        if (!s->pending) return;
        auto p = std::move(*s->pending);
        s->pending.reset();
        boost::asio::get_associated_cancellation_slot(p.handler).clear();
        s->complete(std::move(p.handler), boost::asio::error::operation_aborted, 0);
      });
    }
  }

  void do_write_some(boost::asio::const_buffer b, IoHandler h) override {
    ++s_->writes;
    if (s_->next_fails()) return s_->complete(std::move(h), s_->fail_with, 0);
    if (s_->holding) {
      s_->held.push_back({std::string(static_cast<const char*>(b.data()), b.size()), std::move(h)});
      return;
    }
    const std::size_t n = std::min(b.size(), s_->max_write);
    s_->written.append(static_cast<const char*>(b.data()), n);
    s_->complete(std::move(h), {}, n);
  }

  void do_shutdown(DoneHandler h) override {
    const bool failed = s_->next_fails();
    if (!failed) s_->shut_down = true;
    boost::asio::post(s_->io, [h = std::move(h), ec = failed ? s_->fail_with : boost::system::error_code()]() mutable {
      std::move(h)(ec);
    });
  }

 private:
  std::shared_ptr<Script> s_;
};

inline std::pair<transport::StreamPtr, std::shared_ptr<Script>> scripted(boost::asio::io_context& io) {
  auto script = std::make_shared<Script>(io);
  return {std::make_unique<ScriptedStream>(script), script};
}

}  // namespace quvo::testing
