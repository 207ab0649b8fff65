// Binding the local endpoint's listener and naming it.
#include "core/relay/listener.hpp"

namespace quvo::relay {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<Listener> Listener::open(const asio::any_io_executor& ex, std::uint16_t port, std::string_view token) {
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto results = resolver.resolve("127.0.0.1", std::to_string(port), tcp::resolver::numeric_host, ec);
  if (ec) return fail(ErrorKind::IoFailed, ec.message());
  if (results.empty()) return fail(ErrorKind::IoFailed, "could not resolve to any address");
  boost::system::error_code last;
  // Each entry gets its own acceptor. A failed step leaves `last` set and moves to the next entry,
  // and the failed acceptor is closed as it leaves scope.
  for (const auto& entry : results) {
    tcp::acceptor acceptor(ex);
    const auto ep = entry.endpoint();
    acceptor.open(ep.protocol(), last);
    if (!last) acceptor.set_option(tcp::acceptor::reuse_address(true), last);
    if (!last) acceptor.bind(ep, last);
    if (!last) acceptor.listen(128, last);
    if (last) continue;
    // With port 0 the system picks the port at bind time, so it is read back here and the URL
    // carries the real port rather than 0.
    const auto local = acceptor.local_endpoint(last);
    if (last) return fail(ErrorKind::IoFailed, last.message());
    std::string url = "ws://127.0.0.1:" + std::to_string(local.port()) + "/?token=";
    url.append(token);
    return Listener(std::move(acceptor), std::move(url));
  }
  // Reached only when every entry failed at open, set_option, bind or listen; the message is the
  // last entry's error.
  return fail(ErrorKind::IoFailed, last.message());
}

void Listener::close() noexcept {
  boost::system::error_code ignored;
  // The error_code overload does not throw, which lets close() be noexcept; its error is dropped.
  acceptor_.close(ignored);
}

}  // namespace quvo::relay
