// The one byte-stream interface every transport runs over: a direct TCP socket today, and
// proxy tunnels or TLS layered on top of any stream without the transports knowing.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quvo::transport {

namespace asio = boost::asio;
using boost::system::error_code;

// Models Asio's AsyncReadStream and AsyncWriteStream, so composed operations (async_write, a
// TLS stream, a tunnel handshake) work on it directly. One read and one write may be in flight
// at the same time; writes are never buffered inside a stream, so a completed write needs no
// flush. Handlers are type-erased with their own allocator (Asio's recycling one by default),
// so the indirection costs no heap allocation per operation.
class Stream {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

  virtual ~Stream() = default;
  virtual executor_type get_executor() = 0;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](IoHandler h, asio::mutable_buffer b) { do_read_some(b, std::move(h)); }, token,
        first_mutable(buffers));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](IoHandler h, asio::const_buffer b) { do_write_some(b, std::move(h)); }, token,
        first_const(buffers));
  }

  // Ends the write side in an orderly way (TCP: FIN; TLS: close_notify first).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](DoneHandler h) { do_shutdown(std::move(h)); }, token);
  }

 protected:
  using DoneHandler = asio::any_completion_handler<void(error_code)>;
  virtual void do_shutdown(DoneHandler handler) = 0;
  virtual void do_read_some(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void do_write_some(asio::const_buffer buffer, IoHandler handler) = 0;

 private:
  template <class Buffers>
  static asio::mutable_buffer first_mutable(const Buffers& b) {
    return *asio::buffer_sequence_begin(b);
  }
  template <class Buffers>
  static asio::const_buffer first_const(const Buffers& b) {
    return *asio::buffer_sequence_begin(b);
  }
};

using StreamPtr = std::unique_ptr<Stream>;

// A connected TCP socket as a Stream.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() override { return socket_.get_executor(); }
  asio::ip::tcp::socket& socket() noexcept { return socket_; }

 protected:
  void do_shutdown(DoneHandler handler) override;
  void do_read_some(asio::mutable_buffer buffer, IoHandler handler) override;
  void do_write_some(asio::const_buffer buffer, IoHandler handler) override;

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace quvo::transport
