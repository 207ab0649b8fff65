// Framing under every way bytes can be cut: a scripted stream hands the transport random
// chunks (one byte up to more than a buffer step), and every message must come out whole,
// in order, with the buffer's growth and compaction in between.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>

#include <boost/asio/post.hpp>

#include "core/transport/tcp_transport.hpp"
#include "transport/loopback.hpp"

namespace {

using namespace quvo;
using namespace quvo::transport;
using namespace quvo::testing;

// Serves reads from a script of chunks, one chunk (or what fits of it) per read, then EOF.
class ScriptedStream final : public Stream {
 public:
  ScriptedStream(asio::io_context& io, std::deque<std::string> chunks) : io_(io), chunks_(std::move(chunks)) {}
  executor_type get_executor() override { return io_.get_executor(); }
  int reads = 0;

 protected:
  void do_read_some(asio::mutable_buffer b, IoHandler h) override {
    ++reads;
    error_code ec;
    std::size_t n = 0;
    if (chunks_.empty()) {
      ec = asio::error::eof;
    } else {
      n = std::min(b.size(), chunks_.front().size());
      std::memcpy(b.data(), chunks_.front().data(), n);
      chunks_.front().erase(0, n);
      if (chunks_.front().empty()) chunks_.pop_front();
    }
    asio::post(io_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }
  void do_write_some(asio::const_buffer b, IoHandler h) override {
    asio::post(io_, [h = std::move(h), n = b.size()]() mutable { std::move(h)(error_code{}, n); });
  }
  void do_shutdown(DoneHandler h) override {
    asio::post(io_, [h = std::move(h)]() mutable { std::move(h)(error_code{}); });
  }

 private:
  asio::io_context& io_;
  std::deque<std::string> chunks_;
};

TEST(Framing, RandomCutsNeverChangeTheMessages) {
  std::mt19937 rng(20241212);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> messages;
    std::string wire;
    const int count = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) {
      // Mostly small, sometimes empty, sometimes larger than several buffer steps.
      std::size_t len = rng() % 8 == 0 ? rng() % 200000 : rng() % 300;
      std::string m(len, 'a');
      for (auto& c : m) c = static_cast<char>('a' + rng() % 26);
      if (len > 3 && rng() % 4 == 0) m.replace(len / 2, 2, "\xC3\xA9");
      messages.push_back(m);
      wire += m;
      wire.push_back('\0');
    }
    std::deque<std::string> chunks;
    for (std::size_t at = 0; at < wire.size();) {
      std::size_t n = rng() % 3 == 0 ? 1 + rng() % 8 : 1 + rng() % 70000;
      n = std::min(n, wire.size() - at);
      chunks.push_back(wire.substr(at, n));
      at += n;
    }
    asio::io_context io;
    TcpTransport t(std::make_unique<ScriptedStream>(io, std::move(chunks)));
    for (int i = 0; i < count; ++i) {
      auto r = run_co(io, t.receive());
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_TRUE(r->has_value());
      ASSERT_EQ(***r, messages[i]) << "round " << round << " message " << i;
    }
    auto end = run_co(io, t.receive());
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
    EXPECT_EQ(t.buffered(), 0u);
  }
}

TEST(Framing, EveryReadHasRoomForAtLeastSixteenKiB) {
  // A 100 KiB message arriving a few hundred bytes at a time forces growth; the buffer must
  // grow in 64 KiB steps and never offer a read less than 16 KiB of room.
  struct Watch final : public Stream {
    asio::io_context& io;
    std::string data;
    std::size_t smallest = SIZE_MAX;
    Watch(asio::io_context& i, std::string d) : io(i), data(std::move(d)) {}
    executor_type get_executor() override { return io.get_executor(); }
    void do_read_some(asio::mutable_buffer b, IoHandler h) override {
      smallest = std::min(smallest, b.size());
      std::size_t n = std::min<std::size_t>({b.size(), data.size(), 700});
      std::memcpy(b.data(), data.data(), n);
      data.erase(0, n);
      error_code ec = n == 0 ? error_code(asio::error::eof) : error_code{};
      asio::post(io, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
    }
    void do_write_some(asio::const_buffer, IoHandler h) override {
      asio::post(io, [h = std::move(h)]() mutable { std::move(h)(error_code{}, 0); });
    }
    void do_shutdown(DoneHandler h) override {
      asio::post(io, [h = std::move(h)]() mutable { std::move(h)(error_code{}); });
    }
  };
  asio::io_context io;
  auto owned = std::make_unique<Watch>(io, std::string(100 * 1024, 'z') + std::string(1, '\0'));
  Watch* watch = owned.get();
  TcpTransport t(std::move(owned));
  auto r = run_co(io, t.receive());
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((**r)->size(), 100u * 1024);
  EXPECT_GE(watch->smallest, kReadMinSpare);
  EXPECT_GE(t.read_capacity(), 100u * 1024);
  EXPECT_LE(t.read_capacity(), 100u * 1024 + kReadBufferStep);  // grown in steps, not doubled
}

}  // namespace
