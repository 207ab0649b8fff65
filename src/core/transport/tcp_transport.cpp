// Framing of the plain-TCP transport.
#include "core/transport/tcp_transport.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/text/utf8.hpp"

namespace quvo::transport {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

TcpTransport::TcpTransport(StreamPtr stream) : Receiving(std::move(stream), codec::ReadBuffer(kTcpIdleRead)) {}

// Filling the buffer needs no suspension, so send and send_many are plain functions handing on
// the one write coroutine: their texts need not live in a frame of their own.
asio::awaitable<Result<void>> TcpTransport::send(std::string_view text) {
  wbuf_.clear();
  wbuf_.insert(wbuf_.end(), text.begin(), text.end());
  wbuf_.push_back('\0');
  return write_buffer();
}

asio::awaitable<Result<void>> TcpTransport::send_many(std::span<const std::string_view> texts) {
  wbuf_.clear();
  for (std::string_view text : texts) {
    wbuf_.insert(wbuf_.end(), text.begin(), text.end());
    wbuf_.push_back('\0');
  }
  return write_buffer();
}

asio::awaitable<Result<void>> TcpTransport::write_buffer() {
  // GCC 12 coroutine rules apply here (docs/decisions.md).
  auto ec = std::get<0>(co_await asio::async_write(*stream_, asio::buffer(wbuf_), kTuple));
  if (ec) co_return fail(ErrorKind::IoFailed, ec.message());
  count_out(wbuf_.size());
  co_return Result<void>{};
}

std::optional<Result<std::string_view>> TcpTransport::try_receive_view() {
  const char* base = rbuf_.data();
  const std::size_t live = rbuf_.size();
  if (scan_ < live) {
    if (const void* z = std::memchr(base + scan_, 0, live - scan_)) {
      const std::size_t len = static_cast<const char*>(z) - base;
      if (len > kMaxTcpMessage) return fail(ErrorKind::TcpMessageTooLarge, std::to_string(kMaxTcpMessage));
      std::string_view bytes(base, len);
      auto bad = text::check_utf8(bytes);
      rbuf_.consume(len + 1);
      scan_ = 0;
      if (bad) return fail(ErrorKind::InvalidUtf8Packet, bad->describe());
      return bytes;
    }
  }
  scan_ = live;
  if (live > kMaxTcpMessage) return fail(ErrorKind::TcpMessageTooLarge, std::to_string(kMaxTcpMessage));
  return std::nullopt;
}

std::optional<Result<std::optional<Message>>> TcpTransport::take_buffered() {
  auto got = try_receive_view();
  if (!got) return std::nullopt;
  if (!*got) return Result<std::optional<Message>>(fail(std::move(*got).error()));
  return Result<std::optional<Message>>(std::optional<Message>(codec::make_message(std::string(**got))));
}

void TcpTransport::make_room() {
  if (rbuf_.size() == 0 && drained_) {
    if (rbuf_.capacity() > kTcpIdleRead) rbuf_.resize(kTcpIdleRead);
    return;
  }
  // A read that filled all its room says more is waiting: the block doubles with the flood,
  // so a busy connection reads as much at a time as it did with a flood-sized block.
  if (!drained_ && rbuf_.capacity() < codec::kReadBufferStep)
    rbuf_.resize(std::min(2 * rbuf_.capacity(), codec::kReadBufferStep));
  // One read past the ceiling is all it takes to tell a message is too long.
  rbuf_.make_room_doubling(kMaxTcpMessage + 1 + codec::kReadMinSpare);
}

Result<std::optional<Message>> TcpTransport::end_of_stream() {
  if (rbuf_.size() == 0) return std::optional<Message>();
  return fail(ErrorKind::TcpIncompletePacket);
}

asio::awaitable<Result<void>> TcpTransport::close() {
  auto ec = std::get<0>(co_await stream_->async_shutdown(kTuple));
  if (ec) co_return fail(ErrorKind::IoFailed, ec.message());
  co_return Result<void>{};
}

}  // namespace quvo::transport
