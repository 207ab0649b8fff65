// Test support: a Stream whose reads hand out scripted chunks (then the end of the stream)
// and whose writes are recorded; the operation numbered `fail_at` (reads and writes counted
// together from 0) fails with "connection reset" instead.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>

#include "core/transport/stream.hpp"

namespace quvo::testing {

class ScriptedStream final : public transport::Stream {
 public:
  struct Log {
    std::string written;
    bool shut_down = false;
  };

  ScriptedStream(asio::any_io_executor ex, std::deque<std::string> chunks, std::shared_ptr<Log> log, int fail_at = -1)
      : ex_(std::move(ex)), chunks_(std::move(chunks)), log_(std::move(log)), fail_at_(fail_at) {}

  executor_type get_executor() override { return ex_; }

 protected:
  void do_read_some(asio::mutable_buffer b, IoHandler h) override {
    if (failing()) return complete(std::move(h), asio::error::connection_reset, 0);
    if (chunks_.empty()) return complete(std::move(h), asio::error::eof, 0);
    std::string& c = chunks_.front();
    std::size_t n = std::min(b.size(), c.size());
    c.copy(static_cast<char*>(b.data()), n);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    complete(std::move(h), {}, n);
  }

  void do_write_some(asio::const_buffer b, IoHandler h) override {
    if (failing()) return complete(std::move(h), asio::error::connection_reset, 0);
    log_->written.append(static_cast<const char*>(b.data()), b.size());
    complete(std::move(h), {}, b.size());
  }

  void do_shutdown(DoneHandler h) override {
    log_->shut_down = true;
    asio::post(ex_, asio::append(std::move(h), transport::error_code()));
  }

 private:
  bool failing() { return ops_++ == fail_at_; }
  void complete(IoHandler h, transport::error_code ec, std::size_t n) { asio::post(ex_, asio::append(std::move(h), ec, n)); }

  asio::any_io_executor ex_;
  std::deque<std::string> chunks_;
  std::shared_ptr<Log> log_;
  int fail_at_;
  int ops_ = 0;
};

}  // namespace quvo::testing
