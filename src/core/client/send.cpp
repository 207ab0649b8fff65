// send_text and inject.
#include "core/client/send.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace quvo::client {

boost::asio::awaitable<Result<void>> send_text(std::shared_ptr<ClientShared> shared, Text text) {
  if (!shared->connected.load(std::memory_order_acquire)) co_return fail(ErrorKind::NotConnected);
  auto queue = shared->outbound_sender();
  if (!queue) co_return fail(ErrorKind::NotConnected);
  // Named locals, not structured bindings or a braced temporary inside the co_await: GCC 12
  // mishandles both across a suspension (the temporary's moved-from sender would be
  // destroyed as if it still held the channel, closing it under the waiting caller).
  auto channel = rt::make_oneshot<SendAck>();
  auto ack_rx = std::move(channel.second);
  OutboundItem item{std::move(text), std::move(channel.first)};
  // Waits while the queue holds its full 1024 unwritten items.
  const bool queued = co_await queue->push(std::move(item));
  if (!queued) co_return fail(ErrorKind::OutgoingQueueClosed);
  queue.reset();  // the session owns the queue's life, not its senders
  auto ack = co_await ack_rx.wait();
  if (!ack) co_return fail(ErrorKind::OutgoingQueueClosed);
  if (*ack) co_return fail(ErrorKind::SendFailed, std::move(**ack));
  co_return Result<void>{};
}

void inject(ClientShared& shared, Text text) {
  if (!shared.connected.load(std::memory_order_acquire)) return;
  if (auto queue = shared.outbound_sender()) queue->try_push(OutboundItem{std::move(text), std::nullopt});
}

}  // namespace quvo::client
