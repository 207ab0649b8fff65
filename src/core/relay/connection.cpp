// The local endpoint's connection task. After the upgrade, the reader owns the socket's read side
// and its buffer: it injects what the program sends and hands Pongs and the program's end to the
// writer. The writer owns the write side: the feed's messages (a backlog goes out in one write),
// Pongs and the Close. A watchdog cuts a program that fell behind and stopped reading. All run
// on the connection's strand. GCC 12 coroutine rules apply throughout this file
// (docs/decisions.md).
#include "core/relay/connection.hpp"

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/codec/read_buffer.hpp"
#include "core/codec/ws/receiver.hpp"
#include "core/relay/upgrade.hpp"
#include "core/runtime/queue.hpp"
#include "core/text/utf8.hpp"

namespace quvo::relay {

namespace {

namespace ws = codec::ws;
namespace opcode = ws::opcode;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Message = codec::Message;
using Subscription = Feed::Subscription;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The most messages one write carries, and the most bytes of them: a program that stops
// reading holds up one write, so this is what its writer can hold beside the feed's share.
// A message of kMaxBatchBytes or more goes alone, written from the message itself.
constexpr std::size_t kMaxBatchItems = 1024;
constexpr std::size_t kMaxBatchBytes = 128 * 1024;

// The header of one unmasked frame, as a server writes it.
using Header = std::array<char, ws::kMaxHeader>;
std::size_t header_for(std::uint8_t op, std::size_t len, Header& out) noexcept {
  return ws::write_header(reinterpret_cast<unsigned char*>(out.data()), op, len, ws::Role::Server);
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kTuple);
}

// How the program's side ended, as the reader hands it to the writer.
struct Control {
  enum class Kind : std::uint8_t { Closed, Gone };
  Kind kind = Kind::Gone;
  std::string payload;  // Closed: the answer to the program's Close
};

// What the reader, the writer and the stop watcher share; anything meant for the writer is
// followed by `subscription.wake()`, so the writer waits in one place.
struct Link {
  Link(tcp::socket s, std::string_view early, Subscription& sub)
      : socket(std::move(s)), buffer(16384, early), subscription(sub) {}
  tcp::socket socket;
  codec::ReadBuffer buffer;  // the reader's alone
  Subscription& subscription;
  rt::Queue<Control> control{1};  // the program's end, once
  // Pong frames owed to the program: the reader adds them (ws::pongs_give_way says when earlier
  // ones give way), the writer takes them all for one write.
  std::string pongs;
  bool closing = false;  // a Close went out: what the program still sends is not injected
  bool writing = false;  // the writer waits for a message or Pong write to finish
  bool cut = false;      // a write was left unfinished: the connection is reset, not closed
};

// Reads until the program closes, goes or breaks the protocol; tells the writer, then gives it
// `limit` to answer before ending everything (it may be stuck writing to a program that left).
asio::awaitable<void> read_program(Link& link, const Host& host, Clock::duration limit) {
  using Kind = ws::Inbound::Kind;
  ws::Receiver frames(ws::Role::Server, ws::DeflateMode::None, kProgramMessageLimit);
  Control end;
  for (;;) {
    auto step = frames.step({link.buffer.data(), link.buffer.size()});
    if (!step) break;  // a protocol fault ends the connection
    link.buffer.consume(step->used);
    if (step->kind == Kind::NeedMore) {
      link.buffer.make_room(step->need);
      auto [error, n] = co_await link.socket.async_read_some(link.buffer.space(), kTuple);
      if (error) break;
      link.buffer.commit(n);
      continue;
    }
    if (step->kind == Kind::Close) {
      end = Control{Control::Kind::Closed, std::string(step->payload)};
      break;
    }
    if (step->kind == Kind::Ping && !link.closing) {
      if (ws::pongs_give_way(link.writing, link.pongs.size())) link.pongs.clear();
      Header header;
      const std::size_t n = header_for(opcode::kPong, step->payload.size(), header);
      link.pongs.append(header.data(), n).append(step->payload);
      link.subscription.wake();
    }
    // A binary message is sent on only when it is text after all.
    if (step->kind == Kind::Message && !link.closing && (!step->binary || text::valid_utf8(*step->message)))
      host.inject(std::move(step->message));
  }
  link.control.try_push(std::move(end));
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
      // Pongs first: they answer Pings the program sent before it ended.
      if (!link_.pongs.empty()) {
        const bool written = co_await write_pongs();
        if (!written) co_return;
        continue;
      }
      if (auto control = link_.control.try_pop()) {
        co_await handle(*control);
        co_return;
      }
      auto got = subscription_.try_recv();
      if (!got) {
        // Idle: one wait for everything (a stop request and the reader wake it too), and it
        // takes nothing, so nothing is lost when the turn goes to something else.
        co_await subscription_.ready();
        continue;
      }
      if (std::holds_alternative<Feed::Closed>(*got)) co_return;
      if (std::holds_alternative<Feed::Lagged>(*got)) {
        co_await close({});  // more than the feed holds went past unsent: too slow a reader
        co_return;
      }
      const bool sent = co_await send_batch(std::get<Message>(*got));
      if (!sent) co_return;
    }
  }

 private:
  // The program's end: the connection is over once this returns.
  asio::awaitable<void> handle(const Control& control) {
    // The answer the frame codec judged: the program's status code back, as the protocol asks,
    // unless the code may not be sent at all or the reason is no text.
    if (control.kind == Control::Kind::Closed) {
      co_await close(control.payload, /*answering=*/true);
    }
  }

  // Every Pong owed so far, in one write; Pings that come meanwhile are owed one Pong at most.
  asio::awaitable<bool> write_pongs() {
    pong_out_.swap(link_.pongs);
    link_.pongs.clear();
    link_.writing = true;
    auto [error, written] = co_await asio::async_write(link_.socket, asio::buffer(pong_out_), kTuple);
    link_.writing = false;
    co_return !error;
  }

  // `first` and whatever else is already published, up to kMaxBatchBytes, taken under one lock
  // and sent in one write; a lag or the feed's end behind them comes with the next turn's
  // try_recv(). The frames are copied into one block: a gathered write takes at most 64 pieces
  // per system call, so a batch of small messages would cost a call per 32 of them. A message
  // too large for a block goes alone, from the message itself.
  asio::awaitable<bool> send_batch(Message first) {
    Header header;
    const std::size_t first_size = first->size();
    if (first_size >= kMaxBatchBytes) {
      link_.writing = true;
      const bool written = co_await write_frame(opcode::kText, *first);
      link_.writing = false;
      co_return written;
    }
    batch_.clear();
    batch_.push_back(std::move(first));
    subscription_.try_recv_many(batch_, kMaxBatchItems - 1, kMaxBatchBytes - first_size);
    std::size_t total = 0;
    for (const Message& message : batch_) total += message->size() + sizeof header;
    out_.clear();
    out_.reserve(total);
    for (const Message& message : batch_) {
      const std::size_t n = header_for(opcode::kText, message->size(), header);
      out_.append(header.data(), n).append(*message);
    }
    batch_.clear();
    link_.writing = true;
    auto [error, written] = co_await asio::async_write(link_.socket, asio::buffer(out_), kTuple);
    link_.writing = false;
    co_return !error;
  }

  asio::awaitable<bool> write_frame(std::uint8_t op, std::string_view payload) {
    Header header;
    const std::size_t n = header_for(op, payload.size(), header);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(header.data(), n), asio::buffer(payload)};
    auto [error, written] = co_await asio::async_write(link_.socket, buffers, kTuple);
    co_return !error;
  }

  // Sends a Close (without status code unless answering one) and waits, at most `close_limit`
  // each, for the program's Close or its end; then the socket goes. A program that does not take
  // the Close, or does not answer it, within the limit has stopped reading: it is reset.
  asio::awaitable<void> close(std::string_view payload, bool answering = false) {
    link_.closing = true;
    auto sent = co_await (write_frame(opcode::kClose, payload) || sleep_for(close_limit_));
    if (sent.index() == 1) {
      link_.cut = true;
      co_return;
    }
    if (!answering && std::get<0>(sent)) {
      boost::system::error_code ignored;
      link_.socket.shutdown(tcp::socket::shutdown_send, ignored);
      auto done = co_await (until_program_done() || sleep_for(close_limit_));
      // Taken by the kernel is not read: a program that neither answers nor goes may never see
      // the Close behind what it left unread.
      if (done.index() == 1) link_.cut = true;
    }
  }

  asio::awaitable<void> until_program_done() { co_await link_.control.pop(); }

  Link& link_;
  Subscription& subscription_;
  const rt::WatchedFlag& stop_;
  const Clock::duration close_limit_;
  std::vector<Message> batch_;
  std::string out_;  // the frames of one write, at most kMaxBatchBytes of messages
  std::string pong_out_;  // the Pongs of one write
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

// A program that fell behind is closed by the writer once its write under way is done. One that
// stopped reading never lets that write finish: after `limit` it is cut, and the reset gives
// back what the system holds for it too. A writer not stuck in such a write ends the
// connection itself (an idle one takes the lag report at once, a closing one is bounded).
asio::awaitable<void> cut_when_stuck(Link& link, Clock::duration limit) {
  co_await link.subscription.fell_behind();
  co_await sleep_for(limit);
  if (link.writing) {
    link.cut = true;
    co_return;
  }
  asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await never.async_wait(kTuple);
}

}  // namespace

asio::awaitable<Result<void>> serve(tcp::socket socket, std::shared_ptr<const Host> host, Timings timings) {
  boost::system::error_code nodelay_error;
  socket.set_option(tcp::no_delay(true), nodelay_error);
  if (nodelay_error) co_return fail(ErrorKind::IoFailed, nodelay_error.message());

  // Observing starts before the upgrade, so a stop request made during it is not missed.
  auto stop = host->stop->observe();
  Upgrade upgrade(std::move(socket), timings.handshake_limit);
  auto request = co_await upgrade.read_request(host->token);
  if (!request) co_return request;
  // Subscribed before the 101 goes out: a program that sees its connection open has missed
  // nothing published after that.
  auto subscription = host->feed->subscribe();
  auto accepted = co_await upgrade.accept();
  if (!accepted) co_return accepted;

  Link link(upgrade.release_socket(), upgrade.early_bytes(), *subscription);
  Writer writer(link, *host->stop, timings.close_limit);
  co_await (read_program(link, *host, timings.close_limit) || writer.run() ||
            drop_after_stop(*stop, *subscription, timings.close_limit) ||
            cut_when_stuck(link, timings.behind_limit));
  // Whatever ended the connection with a write left unfinished (a program that stopped reading
  // after it fell behind, or at a stop request), nothing more can go out behind it: a reset
  // tells the program at once and gives back what the system still holds for it.
  if (link.cut || link.writing) {
    boost::system::error_code ignored;
    link.socket.set_option(asio::socket_base::linger(true, 0), ignored);
    link.socket.close(ignored);
  }
  co_return Result<void>{};
}

}  // namespace quvo::relay
