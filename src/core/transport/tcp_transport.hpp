// The plain-TCP transport: UTF-8 text messages, each ended by one 0x00 byte.
// One receive and one send may run at the same time (the read and write state are apart);
// close runs when neither does.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/transport/message.hpp"
#include "core/transport/read_buffer.hpp"
#include "core/transport/stream.hpp"

namespace quvo::transport {

// An idle connection holds a small read block; a burst grows it (by the buffer's rules) and
// gives the room back once the connection has caught up with its peer. A thousand idle clients
// in one process then cost a thousand small blocks, not a thousand flood-sized ones.
inline constexpr std::size_t kTcpIdleRead = 1024;
// The longest message accepted, the same ceiling as a WebSocket frame's: a peer that never
// sends the terminator ends the session instead of growing the buffer without bound.
inline constexpr std::size_t kMaxTcpMessage = 64 * 1024 * 1024;

class TcpTransport {
 public:
  explicit TcpTransport(StreamPtr stream);
  TcpTransport(TcpTransport&&) noexcept = default;
  TcpTransport& operator=(TcpTransport&&) noexcept = default;

  // Writes `text` and its terminator; completes once every byte is written.
  asio::awaitable<Result<void>> send(std::string_view text);
  // Writes several messages, in order, with one write: a sender with a backlog pays one
  // system call for all of it instead of one per message.
  asio::awaitable<Result<void>> send_many(std::span<const std::string_view> texts);
  // The next message, or no value at end of stream. A buffered message is returned without
  // reading. Abandoning a pending receive loses nothing: bytes leave the buffer only in the
  // step that returns them.
  asio::awaitable<Result<std::optional<Message>>> receive();
  // A message already in the buffer, without reading or suspending; no value when the
  // buffer holds no whole message.
  std::optional<Result<std::optional<Message>>> try_receive() { return take_buffered(); }
  // The same, lent as a view into the read buffer instead of copied out: it stays valid until
  // the next receive() (only a read moves or replaces the buffer).
  std::optional<Result<std::string_view>> try_receive_view();
  // Shuts the write side down.
  asio::awaitable<Result<void>> close();

  std::size_t read_capacity() const noexcept { return rbuf_.capacity(); }
  std::size_t buffered() const noexcept { return rbuf_.size(); }

 private:
  // Finds a whole message in the buffer and takes it out, or remembers how far it looked.
  std::optional<Result<std::optional<Message>>> take_buffered();

  // Room for the next read: see kTcpIdleRead.
  void make_room();

  std::vector<char> wbuf_;  // grows to the longest message sent, then is reused
  StreamPtr stream_;
  ReadBuffer rbuf_{kTcpIdleRead};
  std::size_t scan_ = 0;    // live bytes already searched for 0x00 without success
  bool drained_ = true;     // the last read left room unfilled: the peer had sent everything
};

}  // namespace quvo::transport
