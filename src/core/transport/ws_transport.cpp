// The WebSocket driver: buffers, reads and writes around the codecs, and the connect path.
#include "core/transport/ws_transport.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/transport/connect.hpp"
#include "core/transport/tls/client.hpp"

namespace quvo::transport {

namespace ws = codec::ws;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr char kNormalClosure[] = {0x03, static_cast<char>(0xE8)};

// Empties `v`, giving its memory back when it grew past `keep`.
void clear_keeping(std::vector<char>& v, std::size_t keep) {
  if (v.capacity() > keep) std::vector<char>().swap(v);
  else v.clear();
}

}  // namespace

WsTransport::WsTransport(StreamPtr stream, ws::DeflateMode mode, std::string_view buffered, ws::MaskKeys keys)
    : Receiving(std::move(stream), codec::ReadBuffer(kWsIdleRead, buffered)),
      receiver_(ws::Role::Client, mode),
      keys_(keys) {}

std::size_t WsTransport::held_bytes() const noexcept {
  return rbuf_.capacity() + out_.capacity() + pending_.capacity() + receiver_.held_bytes();
}

void WsTransport::queue_control(std::uint8_t opcode, std::string_view payload) {
  ws::append_frame(pending_, opcode, payload, keys_.next());
}

void WsTransport::take_pending_into_output() {
  out_.clear();
  out_.insert(out_.end(), pending_.begin(), pending_.end());
  clear_keeping(pending_, 256);
}

asio::awaitable<Result<void>> WsTransport::write_output() {
  write_torn_ = true;
  auto ec = std::get<0>(co_await asio::async_write(*stream_, asio::buffer(out_), kTuple));
  if (ec) co_return fail(ErrorKind::IoFailed, ec.message());
  write_torn_ = false;
  count_out(out_.size());
  clear_keeping(out_, kWsKeptOutput);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> WsTransport::send(std::string_view text) {
  if (closed_) co_return fail(ErrorKind::WebSocketFailed, "connection closed");
  out_.reserve(pending_.size() + ws::framed_size(text.size()));
  take_pending_into_output();
  ws::append_frame(out_, ws::opcode::kText, text, keys_.next());
  co_return co_await write_output();
}

asio::awaitable<Result<void>> WsTransport::send_many(std::span<const std::string_view> texts) {
  if (closed_) co_return fail(ErrorKind::WebSocketFailed, "connection closed");
  std::size_t total = pending_.size();
  for (std::string_view text : texts) total += ws::framed_size(text.size());
  out_.reserve(total);
  take_pending_into_output();
  for (std::string_view text : texts) ws::append_frame(out_, ws::opcode::kText, text, keys_.next());
  co_return co_await write_output();
}

asio::awaitable<Result<void>> WsTransport::flush_control() {
  if (pending_.empty()) co_return Result<void>{};
  take_pending_into_output();
  co_return co_await write_output();
}

asio::awaitable<Result<void>> WsTransport::close() {
  if (!closed_) {
    queue_control(ws::opcode::kClose, std::string_view(kNormalClosure, 2));
    closed_ = true;
  }
  if (!pending_.empty() && !write_torn_) {
    take_pending_into_output();
    auto written = co_await write_output();
    if (!written) co_return written;
  }
  auto ec = std::get<0>(co_await stream_->async_shutdown(kTuple));
  if (ec) co_return fail(ErrorKind::IoFailed, ec.message());
  co_return Result<void>{};
}

std::optional<Result<std::optional<Message>>> WsTransport::take_buffered() {
  using Kind = ws::Inbound::Kind;
  if (closed_) return Result<std::optional<Message>>(std::optional<Message>());
  for (;;) {
    auto step = receiver_.step(std::span<char>(rbuf_.data(), rbuf_.size()));
    if (!step) return Result<std::optional<Message>>(fail(std::move(step).error()));
    rbuf_.consume(step->used);
    switch (step->kind) {
      case Kind::NeedMore:
        need_ = step->need;
        return std::nullopt;
      case Kind::Consumed:
        continue;
      case Kind::Ping:
        // A Pong each while the writer keeps up; behind a write under way (a server that
        // stopped reading holds it up for good) only the newest. What waits here can only be
        // earlier Pongs: a Close is queued with the closed flag, and nothing is read after it.
        if (ws::pongs_give_way(write_torn_, pending_.size())) pending_.clear();
        queue_control(ws::opcode::kPong, step->payload);
        if (notify_) notify_();
        continue;
      case Kind::Close:
        queue_control(ws::opcode::kClose, step->payload);
        closed_ = true;
        close_reply_ = true;
        if (notify_) notify_();
        if (!step->fault.empty())
          return Result<std::optional<Message>>(fail(ErrorKind::WebSocketFailed, std::move(step->fault)));
        return Result<std::optional<Message>>(std::optional<Message>());
      case Kind::Message:
        if (step->compressed && counters_)
          counters_->bytes_inflated.fetch_add(step->message->size(), std::memory_order_relaxed);
        return Result<std::optional<Message>>(std::optional<Message>(std::move(step->message)));
    }
  }
}

// The read buffer follows the traffic. Caught up with the peer (nothing buffered and the last
// read left room), the connection is about to wait, perhaps for a long time: whatever a burst
// needed goes back. Otherwise the buffer grows by its rules, told what the frame at the front
// announced.
void WsTransport::make_room() {
  if (rbuf_.size() == 0 && drained_) {
    if (rbuf_.capacity() > kWsIdleRead) rbuf_.resize(kWsIdleRead);
    receiver_.trim();
    return;
  }
  rbuf_.make_room(need_);
}

Result<std::optional<Message>> WsTransport::end_of_stream() {
  closed_ = true;
  return std::optional<Message>();
}

asio::awaitable<Result<WsTransport>> upgrade(StreamPtr stream, const Route& route, std::string_view user_agent,
                                             std::string_view origin) {
  auto key = ws::make_key();
  if (!key) co_return fail(std::move(key).error());
  auto request = ws::build_request(ws::host_header(route.host, route.port, route.upgrade.tls),
                                   route.upgrade.resource, user_agent, origin, *key);
  if (!request) co_return fail(std::move(request).error());
  auto ec = std::get<0>(co_await asio::async_write(*stream, asio::buffer(*request), kTuple));
  if (ec) co_return fail(ErrorKind::IoFailed, ec.message());

  std::unique_ptr<char[]> response(new char[ws::kResponseBuffer]);
  std::size_t len = 0;
  for (;;) {
    auto got = co_await stream->async_read_some(asio::buffer(response.get() + len, ws::kResponseBuffer - len), kTuple);
    ec = std::get<0>(got);
    len += std::get<1>(got);
    if (ec == asio::error::eof) co_return fail(ErrorKind::WebSocketFailed, "connection closed during the handshake");
    if (ec) co_return fail(ErrorKind::IoFailed, ec.message());
    const std::string_view buffered(response.get(), len);
    auto end = ws::response_end(buffered);
    if (!end) co_return fail(std::move(end).error());
    if (!*end) continue;
    auto mode = ws::check_response(buffered.substr(0, **end), *key);
    if (!mode) co_return fail(std::move(mode).error());
    // The frames that came with the response move to a buffer sized for them: the response
    // buffer's 64 KiB would otherwise stay with every idle connection.
    co_return WsTransport(std::move(stream), *mode, buffered.substr(**end));
  }
}

asio::awaitable<Result<WsTransport>> connect_ws(Route route, std::string user_agent, std::string origin,
                                                tls::ConfigPtr roots) {
  auto stream = co_await connect_stream(route, roots);
  if (!stream) co_return fail(std::move(stream).error());
  if (route.upgrade.tls) {
    if (!roots) roots = tls::default_config();
    stream = co_await tls::connect(std::move(*stream), route.host, tls::Peer::GameServer, std::move(roots));
    if (!stream) co_return fail(std::move(stream).error());
  }
  co_return co_await upgrade(std::move(*stream), route, user_agent, origin);
}

}  // namespace quvo::transport
