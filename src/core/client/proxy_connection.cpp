// The local proxy's connection task. After the upgrade, the reader owns the socket's read side
// and its buffer: it injects what the program sends and hands Pongs and the program's end to the
// writer. The writer owns the write side: broadcast messages (a backlog goes out in one write),
// Pongs and the Close. Both run on the connection's strand. GCC 12 coroutine rules apply
// throughout this file (docs/decisions.md).
#include "core/client/proxy_connection.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/client/proxy_frames.hpp"
#include "core/client/send.hpp"
#include "core/client/token.hpp"
#include "core/runtime/queue.hpp"
#include "core/text/utf8.hpp"
#include "core/transport/read_buffer.hpp"
#include "core/transport/ws/frame.hpp"
#include "core/transport/ws/handshake.hpp"

namespace quvo::client {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace opcode = transport::ws::opcode;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Subscription = rt::Broadcast<Text>::Subscription;
using Request = http::request<http::empty_body>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The most messages one write carries.
constexpr std::size_t kMaxBatchItems = 1024;
// A write block larger than this is given back after its write.
constexpr std::size_t kKeptWriteBuffer = 256 * 1024;
// Pongs owed while the writer is busy; a program that pings faster loses the surplus.
constexpr std::size_t kControlSlots = 16;

Unexpected<ClientError> handshake_failed(std::string_view why) {
  return fail(ErrorKind::WebSocketFailed, "local proxy handshake: " + std::string(why));
}

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

bool presents_token(const Request& request, std::string_view expected) {
  std::optional<std::string_view> header;
  if (auto it = request.find("x-quvo-token"); it != request.end()) header = view(it->value());
  const auto presented = presented_token(header, view(request.target()));
  return presented && token_matches(*presented, expected);
}

asio::awaitable<void> answer(beast::tcp_stream& stream, const Request& request, http::status status,
                             std::string_view body) {
  http::response<http::string_body> response(status, request.version());
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  if (status == http::status::upgrade_required) response.set(http::field::sec_websocket_version, "13");
  response.keep_alive(false);
  response.body() = body;
  response.prepare_payload();
  co_await http::async_write(stream, response, kTuple);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Why `request` is no WebSocket upgrade this server takes, or nothing when it is one.
std::optional<std::pair<http::status, std::string_view>> upgrade_fault(const Request& request) {
  if (!beast::websocket::is_upgrade(request)) return {{http::status::bad_request, "not a WebSocket upgrade"}};
  if (view(request[http::field::sec_websocket_version]) != "13")
    return {{http::status::upgrade_required, "unsupported Sec-WebSocket-Version"}};
  if (request[http::field::sec_websocket_key].empty())
    return {{http::status::bad_request, "no Sec-WebSocket-Key"}};
  return std::nullopt;
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kTuple);
}

// What the reader hands the writer.
struct Control {
  enum class Kind : std::uint8_t { Pong, Closed, Gone };
  Kind kind = Kind::Gone;
  std::string payload;  // Pong: the Ping's payload; Closed: the program's Close payload
};

// What the reader, the writer and the stop watcher share; anything meant for the writer is
// followed by `subscription.wake()`, so the writer waits in one place.
struct Link {
  Link(tcp::socket s, std::string_view early, Subscription& sub)
      : socket(std::move(s)), buffer(16384, early), subscription(sub) {}
  tcp::socket socket;
  transport::ReadBuffer buffer;  // the reader's alone
  Subscription& subscription;
  rt::Queue<Control> control{kControlSlots};
  bool closing = false;  // a Close went out: what the program still sends is not injected
};

// Reads until the program closes, goes or breaks the protocol; tells the writer, then gives it
// `limit` to answer before ending everything (it may be stuck writing to a program that left).
asio::awaitable<void> read_local(Link& link, ClientShared& shared, Clock::duration limit) {
  ProgramFrames frames;
  Control end;
  for (;;) {
    auto step = frames.step({link.buffer.data(), link.buffer.size()});
    if (!step) break;
    const ProgramFrame& f = *step;
    if (f.kind == ProgramFrame::Kind::NeedMore) {
      link.buffer.make_room(f.need);
      auto [error, n] = co_await link.socket.async_read_some(link.buffer.space(), kTuple);
      if (error) break;
      link.buffer.commit(n);
      continue;
    }
    if (f.kind == ProgramFrame::Kind::Close) {
      end = Control{Control::Kind::Closed, std::string(f.payload)};
      break;
    }
    if (f.kind == ProgramFrame::Kind::Text && !text::valid_utf8(f.payload)) break;  // not text: a fault
    if (f.kind == ProgramFrame::Kind::Ping && !link.closing) {
      link.control.try_push(Control{Control::Kind::Pong, std::string(f.payload)});
      link.subscription.wake();
    }
    // A binary message is sent on only when it is text after all.
    if ((f.kind == ProgramFrame::Kind::Text || f.kind == ProgramFrame::Kind::Binary) && !link.closing &&
        (f.kind == ProgramFrame::Kind::Text || text::valid_utf8(f.payload)))
      inject(shared, make_text(std::string(f.payload)));
    link.buffer.consume(f.used);
  }
  // The end must reach the writer even past a queue full of Pongs.
  while (!link.control.try_push(end)) link.control.try_pop();
  link.subscription.wake();
  co_await sleep_for(limit);
}

class Writer {
 public:
  Writer(Link& link, const rt::WatchedFlag& stop, Clock::duration close_limit)
      : link_(link), subscription_(link.subscription), stop_(stop), close_limit_(close_limit) {
    batch_.reserve(kMaxBatchItems);
  }

  asio::awaitable<void> run() {
    for (;;) {
      if (stop_.value()) {
        co_await close({});
        co_return;
      }
      if (auto control = link_.control.try_pop()) {
        const bool going_on = co_await handle(*control);
        if (!going_on) co_return;
        continue;
      }
      auto got = subscription_.try_recv();
      if (!got) {
        // Idle: one wait for everything (a stop request and the reader wake it too), and it
        // takes nothing, so nothing is lost when the turn goes to something else.
        co_await subscription_.ready();
        continue;
      }
      if (std::holds_alternative<rt::Broadcast<Text>::Closed>(*got)) co_return;
      if (std::holds_alternative<rt::Broadcast<Text>::Lagged>(*got)) {
        co_await close({});  // more than the channel holds went past unsent: too slow a reader
        co_return;
      }
      const bool sent = co_await send_batch(std::get<Text>(*got));
      if (!sent) co_return;
    }
  }

 private:
  // False when the connection is over.
  asio::awaitable<bool> handle(const Control& control) {
    switch (control.kind) {
      case Control::Kind::Pong:
        {
          const bool written = co_await write_frame(opcode::kPong, control.payload);
          co_return written;
        }
      case Control::Kind::Closed:
        // The answer carries the program's status code back, as the protocol asks.
        co_await close(std::string_view(control.payload).substr(0, std::min<std::size_t>(control.payload.size(), 2)),
                       /*answering=*/true);
        co_return false;
      case Control::Kind::Gone:
        co_return false;
    }
    co_return false;
  }

  // `first` and whatever else is already published, taken under one lock and sent in one
  // write; a lag or the channel's end behind them comes with the next turn's try_recv(). The
  // frames are copied into one block: a gathered write takes at most 64 pieces per system
  // call, so a batch of small messages would cost a call per 32 of them.
  asio::awaitable<bool> send_batch(const Text& first) {
    batch_.clear();
    batch_.push_back(first);
    subscription_.try_recv_many(batch_, kMaxBatchItems - 1);
    out_.clear();
    std::array<char, 10> header;
    for (const Text& message : batch_) {
      const std::size_t n = server_frame_header(opcode::kText, message->size(), header);
      out_.append(header.data(), n).append(*message);
    }
    batch_.clear();
    auto [error, written] = co_await asio::async_write(link_.socket, asio::buffer(out_), kTuple);
    if (out_.capacity() > kKeptWriteBuffer) std::string().swap(out_);  // a burst's block is not kept
    co_return !error;
  }

  asio::awaitable<bool> write_frame(std::uint8_t op, std::string_view payload) {
    std::array<char, 10> header;
    const std::size_t n = server_frame_header(op, payload.size(), header);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(header.data(), n), asio::buffer(payload)};
    auto [error, written] = co_await asio::async_write(link_.socket, buffers, kTuple);
    co_return !error;
  }

  // Sends a Close (without status code unless answering one) and waits, at most `close_limit`
  // in all, for the program's Close or its end; then the socket goes.
  asio::awaitable<void> close(std::string_view payload, bool answering = false) {
    link_.closing = true;
    auto sent = co_await (write_frame(opcode::kClose, payload) || sleep_for(close_limit_));
    if (!answering && sent.index() == 0 && std::get<0>(sent)) {
      boost::system::error_code ignored;
      link_.socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_await (until_program_done() || sleep_for(close_limit_));
    }
  }

  asio::awaitable<void> until_program_done() {
    for (;;) {
      auto control = co_await link_.control.pop();
      if (!control || control->kind != Control::Kind::Pong) co_return;
    }
  }

  Link& link_;
  Subscription& subscription_;
  const rt::WatchedFlag& stop_;
  const Clock::duration close_limit_;
  std::vector<Text> batch_;
  std::string out_;  // the frames of one write
};

// A stop request reaches an idle writer at once; one stuck writing to a program that does not
// read cannot send a Close behind a half-written message, so after `limit` the socket goes.
asio::awaitable<void> drop_after_stop(rt::WatchedFlag::Observer& stop, Subscription& subscription,
                                      Clock::duration limit) {
  bool stopping = stop.value();
  while (!stopping) stopping = co_await stop.changed();
  subscription.wake();
  co_await sleep_for(limit);
}

}  // namespace

asio::awaitable<Result<void>> serve_local_client(tcp::socket socket, std::shared_ptr<ClientShared> shared,
                                                 ProxyTimings timings) {
  boost::system::error_code nodelay_error;
  socket.set_option(tcp::no_delay(true), nodelay_error);
  if (nodelay_error) co_return fail(ErrorKind::IoFailed, nodelay_error.message());
  if (!shared->settings.ws_proxy_token || !shared->proxy_broadcast)
    co_return handshake_failed("the local proxy is off");

  // Observing starts before the handshake, so a stop request made during it is not missed.
  auto stop = shared->shutdown_signal->observe();

  // The whole upgrade is bounded by one expiry, so a request dribbled in a byte at a time is
  // cut at the limit like one that never comes.
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(timings.handshake_limit);
  beast::flat_buffer early;
  http::request_parser<http::empty_body> parser;
  auto [read_error, read] = co_await http::async_read(stream, early, parser, kTuple);
  if (read_error) co_return handshake_failed(read_error.message());
  const Request& request = parser.get();
  if (!presents_token(request, *shared->settings.ws_proxy_token)) {
    co_await answer(stream, request, http::status::unauthorized, kTokenRefusal);
    co_return handshake_failed(kTokenRefusal);
  }
  if (auto fault = upgrade_fault(request)) {
    co_await answer(stream, request, fault->first, fault->second);
    co_return handshake_failed(fault->second);
  }
  // Subscribed before the upgrade response goes out: a program that sees its connection open
  // has missed nothing published after that.
  auto subscription = shared->proxy_broadcast->subscribe();
  http::response<http::empty_body> upgraded(http::status::switching_protocols, request.version());
  upgraded.set(http::field::upgrade, "websocket");
  upgraded.set(http::field::connection, "Upgrade");
  upgraded.set(http::field::sec_websocket_accept,
               transport::ws::accept_for(view(request[http::field::sec_websocket_key])));
  auto [write_error, written] = co_await http::async_write(stream, upgraded, kTuple);
  if (write_error) co_return handshake_failed(write_error.message());
  stream.expires_never();

  const auto leftover = early.cdata();
  Link link(stream.release_socket(), std::string_view(static_cast<const char*>(leftover.data()), leftover.size()),
            *subscription);
  Writer writer(link, *shared->shutdown_signal, timings.close_limit);
  co_await (read_local(link, *shared, timings.close_limit) || writer.run() ||
            drop_after_stop(*stop, *subscription, timings.close_limit));
  co_return Result<void>{};
}

}  // namespace quvo::client
