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
#include "core/transport/receiving.hpp"
#include "core/transport/stream.hpp"

namespace quvo::transport {

// An idle connection holds a small read block; a burst grows it (by the buffer's rules) and
// gives the room back once the connection has caught up with its peer. A thousand idle clients
// in one process then cost a thousand small blocks, not a thousand flood-sized ones.
inline constexpr std::size_t kTcpIdleRead = 1024;
// The longest message accepted, the same ceiling as a WebSocket frame's: a peer that never
// sends the terminator ends the session instead of growing the buffer without bound.
inline constexpr std::size_t kMaxTcpMessage = 64 * 1024 * 1024;

class TcpTransport : public Receiving<TcpTransport> {
 public:
  explicit TcpTransport(StreamPtr stream);
  TcpTransport(TcpTransport&&) noexcept = default;
  TcpTransport& operator=(TcpTransport&&) noexcept = default;

  // Writes `text` and its terminator; completes once every byte is written.
  asio::awaitable<Result<void>> send(std::string_view text);
  // Writes several messages, in order, with one write: a sender with a backlog pays one
  // system call for all of it instead of one per message.
  asio::awaitable<Result<void>> send_many(std::span<const std::string_view> texts);
  // A buffered message, as try_receive() gives it, lent as a view into the read buffer instead
  // of copied out: it stays valid until the next receive() (only a read moves or replaces the
  // buffer).
  std::optional<Result<std::string_view>> try_receive_view();
  // Shuts the write side down.
  asio::awaitable<Result<void>> close();

 private:
  friend class Receiving<TcpTransport>;

  // Finds a whole message in the buffer and takes it out, or remembers how far it looked.
  std::optional<Result<std::optional<Message>>> take_buffered();
  // Room for the next read: see kTcpIdleRead.
  void make_room();
  // End of stream between messages, or TcpIncompletePacket inside one.
  Result<std::optional<Message>> end_of_stream();
  // Writes wbuf_ whole.
  asio::awaitable<Result<void>> write_buffer();

  std::vector<char> wbuf_;  // grows to the longest message sent, then is reused
  std::size_t scan_ = 0;    // live bytes already searched for 0x00 without success
};

}  // namespace quvo::transport
