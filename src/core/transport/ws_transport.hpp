// The WebSocket transport: the driver that owns the stream, the read buffer and the frames
// waiting to be written, and runs the frame, deflate and handshake codecs over them.
// Like TcpTransport, one receive and one send (or flush_control) may be in progress at the same
// time as long as both run on one strand; close runs when neither does.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/codec/ws/deflate.hpp"
#include "core/codec/ws/frame.hpp"
#include "core/codec/ws/handshake.hpp"
#include "core/codec/ws/receiver.hpp"
#include "core/result.hpp"
#include "core/transport/receiving.hpp"
#include "core/transport/route.hpp"
#include "core/transport/stream.hpp"
#include "core/transport/tls/config.hpp"

namespace quvo::transport {

// Read room of a connection that has caught up with its peer. Data that keeps coming gets
// the full growth rules (at least kReadMinSpare of room per read, kReadBufferStep steps).
inline constexpr std::size_t kWsIdleRead = 4096;
// Output buffer capacity kept between sends; a larger one is given back after its write.
inline constexpr std::size_t kWsKeptOutput = 4096;

class WsTransport : public Receiving<WsTransport> {
 public:
  // `buffered`: bytes that arrived behind the handshake response, read first.
  WsTransport(StreamPtr stream, codec::ws::DeflateMode mode, std::string_view buffered = {},
              codec::ws::MaskKeys keys = codec::ws::MaskKeys());
  WsTransport(WsTransport&&) noexcept = default;
  WsTransport& operator=(WsTransport&&) noexcept = default;

  // Writes waiting control frames, then `text` as one masked text frame, in one write.
  // Fails with "connection closed" once a Close was received or queued.
  asio::awaitable<Result<void>> send(std::string_view text);
  // Waiting control frames, then one frame per text, in order, in one write.
  asio::awaitable<Result<void>> send_many(std::span<const std::string_view> texts);
  // receive() (see Receiving) ends with no value at a received Close, or when the peer closes
  // the socket, even inside a frame.

  // Queues a Close (status 1000) unless one was received or queued, writes the waiting
  // control frames and shuts the write side down. After a write that was torn off midway
  // nothing more is written: a frame after half a frame would be garbage to the peer.
  asio::awaitable<Result<void>> close();

  // Control frames (a Pong, a Close reply) waiting for the next write.
  bool control_pending() const noexcept { return !pending_.empty(); }
  // The answer to the server's Close waits among them (it goes last, with everything before it).
  bool close_reply_pending() const noexcept { return close_reply_ && !pending_.empty(); }
  // Writes the waiting control frames on their own; nothing when none wait. For the writer,
  // so that a Pong leaves promptly on a connection that has nothing else to send.
  asio::awaitable<Result<void>> flush_control();
  // Called from inside receive or try_receive whenever a control frame has been queued
  // (a Ping answered, a Close replied to): the place to wake an idle writer.
  void on_control_queued(std::function<void()> notify) { notify_ = std::move(notify); }

  codec::ws::DeflateMode deflate_mode() const noexcept { return receiver_.mode(); }
  // Heap bytes the connection holds: buffers, waiting frames, reassembly, inflater.
  std::size_t held_bytes() const noexcept;

 private:
  friend class Receiving<WsTransport>;

  std::optional<Result<std::optional<Message>>> take_buffered();
  void make_room();
  Result<std::optional<Message>> end_of_stream();
  void queue_control(std::uint8_t opcode, std::string_view payload);
  void take_pending_into_output();
  asio::awaitable<Result<void>> write_output();

  std::vector<char> out_;
  std::vector<char> pending_;
  codec::ws::Receiver receiver_;
  codec::ws::MaskKeys keys_;
  std::uint64_t need_ = 0;  // bytes the frame at the front needs, from the last step
  std::function<void()> notify_;
  bool closed_ = false;
  bool close_reply_ = false;  // the closed flag came from the server's Close
  bool write_torn_ = false;   // a write started and did not finish (yet, or ever)
};

// The upgrade on a connected stream (with TLS on it when the scheme asks for it): request,
// response checks, and the transport holding the bytes that came behind the response.
asio::awaitable<Result<WsTransport>> upgrade(StreamPtr stream, const Route& route, std::string_view user_agent,
                                             std::string_view origin);

// A WebSocket connection along `route` (a WebSocket endpoint's): the stream (through the route's
// proxy when it has one), TLS on it for wss and https, then the upgrade. TLS, to the game server
// and to an HTTPS proxy alike, trusts `roots` (the built-in roots when null).
asio::awaitable<Result<WsTransport>> connect_ws(Route route, std::string user_agent, std::string origin,
                                                tls::ConfigPtr roots = nullptr);

}  // namespace quvo::transport
