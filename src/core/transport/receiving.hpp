// The receiving half both transports share: the stream, the read buffer whole messages are
// taken from the front of, and the receive loop, which reads only when no whole message is
// buffered. The transport (`Framing`) says what a message is, how much room a read gets and
// what the end of the stream means.
#pragma once

#include <cstddef>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/codec/message.hpp"
#include "core/codec/read_buffer.hpp"
#include "core/result.hpp"
#include "core/transport/stream.hpp"
#include "core/transport/wire_counters.hpp"

namespace quvo::transport {

// What a transport delivers: the codecs' message text.
using codec::Message;

// `Framing` derives from Receiving<Framing> and provides
//   std::optional<Result<std::optional<Message>>> take_buffered();  // a whole message, or none
//   void make_room();                                               // room for the next read
//   Result<std::optional<Message>> end_of_stream();                 // the peer closed its side
template <class Framing>
class Receiving {
 public:
  // The next message, or no value at end of stream. A buffered message is returned without
  // reading. Abandoning a pending receive loses nothing: bytes leave the buffer only in the
  // step that returns them.
  asio::awaitable<Result<std::optional<Message>>> receive();
  // A message already in the buffer, without reading or suspending; no value when the
  // buffer holds no whole message.
  std::optional<Result<std::optional<Message>>> try_receive() { return framing().take_buffered(); }

  // Where the bytes read and written from now on are added up (none when null). The counters
  // must outlive the transport.
  void count_into(WireCounters* counters) noexcept { counters_ = counters; }

  std::size_t read_capacity() const noexcept { return rbuf_.capacity(); }
  std::size_t buffered() const noexcept { return rbuf_.size(); }

 protected:
  Receiving(StreamPtr stream, codec::ReadBuffer buffer) : stream_(std::move(stream)), rbuf_(std::move(buffer)) {}

  StreamPtr stream_;
  codec::ReadBuffer rbuf_;
  bool drained_ = true;  // the last read left room unfilled: the peer had sent everything
  WireCounters* counters_ = nullptr;

  void count_out(std::size_t n) noexcept {
    if (counters_) counters_->bytes_out.fetch_add(n, std::memory_order_relaxed);
  }

 private:
  Framing& framing() { return static_cast<Framing&>(*this); }
};

template <class Framing>
asio::awaitable<Result<std::optional<Message>>> Receiving<Framing>::receive() {
  for (;;) {
    if (auto got = framing().take_buffered()) co_return std::move(*got);
    framing().make_room();
    const auto space = rbuf_.space();
    // GCC 12 coroutine rules apply here (docs/decisions.md).
    auto got = co_await stream_->async_read_some(space, asio::as_tuple(asio::use_awaitable));
    const auto ec = std::get<0>(got);
    const std::size_t n = std::get<1>(got);
    rbuf_.commit(n);
    if (counters_) counters_->bytes_in.fetch_add(n, std::memory_order_relaxed);
    drained_ = n < space.size();
    if (!ec) continue;
    if (ec == asio::error::eof) co_return framing().end_of_stream();
    co_return fail(ErrorKind::IoFailed, ec.message());
  }
}

}  // namespace quvo::transport
