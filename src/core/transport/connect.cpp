// Resolution, the direct TCP connection, and the choice between it and a tunnel.
#include "core/transport/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/queue.hpp"
#include "core/transport/tunnel.hpp"

namespace quvo::transport {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Resolved {
  error_code ec;
  asio::ip::tcp::resolver::results_type results;
};

}  // namespace

namespace {

// A name lookup blocks a resolver thread until the system answers and cannot be cancelled,
// so the caller waits on a queue instead: a cancelled wait returns at once and the late
// answer is dropped into the void.
asio::awaitable<Resolved> resolve_abandonable(asio::any_io_executor ex, std::string host, std::uint16_t port) {
  auto answer = std::make_shared<rt::Queue<Resolved>>(1);
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex);
  resolver->async_resolve(host, std::to_string(port),
                          [answer, resolver](error_code ec, asio::ip::tcp::resolver::results_type r) {
                            answer->try_push(Resolved{ec, std::move(r)});
                          });
  auto got = co_await answer->pop();
  co_return got ? std::move(*got) : Resolved{asio::error::operation_aborted, {}};
}

}  // namespace

asio::awaitable<Result<asio::ip::tcp::socket, SocketError>> connect_socket(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto resolved = co_await resolve_abandonable(ex, host, port);
  if (resolved.ec) co_return fail(SocketError{true, resolved.ec.message()});
  const auto& results = resolved.results;
  if (results.empty()) co_return fail(SocketError{false, "could not resolve to any address"});
  error_code last;
  for (const auto& entry : results) {
    asio::ip::tcp::socket socket(ex);
    auto ec = std::get<0>(co_await socket.async_connect(entry.endpoint(), kTuple));
    if (!ec) co_return std::move(socket);
    last = ec;
  }
  co_return fail(SocketError{false, last.message()});
}

asio::awaitable<Result<StreamPtr>> connect_direct(std::string host, std::uint16_t port) {
  auto socket = co_await connect_socket(std::move(host), port);
  if (!socket) co_return fail(ErrorKind::IoFailed, std::move(socket.error().text));
  error_code ec;
  socket->set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return fail(ErrorKind::IoFailed, ec.message());
  co_return StreamPtr(new TcpStream(std::move(*socket)));
}

asio::awaitable<Result<StreamPtr>> connect_stream(const Route& route, tls::ConfigPtr roots) {
  if (route.proxy) {
    if (!roots) roots = tls::default_config();
    co_return co_await open_tunnel(*route.proxy, route.host, route.port, std::move(roots));
  }
  co_return co_await connect_direct(route.host, route.port);
}

}  // namespace quvo::transport
