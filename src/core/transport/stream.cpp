// The direct TCP socket behind the Stream interface.
#include "core/transport/stream.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace quvo::transport {

void TcpStream::do_read_some(asio::mutable_buffer buffer, IoHandler handler) {
  socket_.async_read_some(buffer, std::move(handler));
}

void TcpStream::do_write_some(asio::const_buffer buffer, IoHandler handler) {
  socket_.async_write_some(buffer, std::move(handler));
}

void TcpStream::do_shutdown(DoneHandler handler) {
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // Never completed inside the initiating call; the final hop goes through the handler's own
  // executor because the caller may live on a strand.
  asio::post(socket_.get_executor(), [h = std::move(handler), ec]() mutable {
    auto ex = asio::get_associated_executor(h);
    asio::dispatch(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  });
}

}  // namespace quvo::transport
