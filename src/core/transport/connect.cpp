// URL to target, resolution and the direct TCP connection.
#include "core/transport/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/queue.hpp"
#include "core/transport/tunnel.hpp"
#include "core/transport/url.hpp"

namespace quvo::transport {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool all_space(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

struct Resolved {
  error_code ec;
  asio::ip::tcp::resolver::results_type results;
};

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Target> target_of(std::string_view url_text, bool ws_default_ports) {
  auto url = parse_url(url_text);
  if (!url) return fail(std::move(url).error());
  if (!url->host || url->host->empty()) return fail(ErrorKind::UrlNoHost, std::string(url_text));
  Target t;
  t.host = std::string(url->host_for_connect());
  if (url->port) {
    t.port = *url->port;
  } else if (ws_default_ports && (url->scheme == "ws" || url->scheme == "http")) {
    t.port = 80;
  } else {
    t.port = 443;
  }
  return t;
}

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

asio::awaitable<Result<StreamPtr>> connect_direct(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto resolved = co_await resolve_abandonable(ex, host, port);
  if (resolved.ec) co_return fail(ErrorKind::IoFailed, resolved.ec.message());
  const auto& results = resolved.results;
  if (results.empty()) co_return fail(ErrorKind::IoFailed, "could not resolve to any address");
  error_code last;
  for (const auto& entry : results) {
    asio::ip::tcp::socket socket(ex);
    auto ec = std::get<0>(co_await socket.async_connect(entry.endpoint(), kTuple));
    if (ec) {
      last = ec;
      continue;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) co_return fail(ErrorKind::IoFailed, ec.message());
    co_return StreamPtr(new TcpStream(std::move(socket)));
  }
  co_return fail(ErrorKind::IoFailed, last.message());
}

asio::awaitable<Result<StreamPtr>> connect_stream(std::optional<std::string> proxy,
                                                  std::string url_text, bool ws_default_ports) {
  auto target = target_of(url_text, ws_default_ports);
  if (!target) co_return fail(std::move(target).error());
  if (proxy && !all_space(*proxy))
    co_return co_await open_tunnel(std::string(trim(*proxy)), std::move(target->host), target->port);
  co_return co_await connect_direct(std::move(target->host), target->port);
}

}  // namespace quvo::transport
