// send_text and inject.
#include "core/client/send.hpp"

#include "core/client/direct_call.hpp"

namespace quvo::client {

boost::asio::awaitable<Result<void>> send_text(std::shared_ptr<ClientShared> shared, Text text) {
  RpcCall call;
  call.message = std::move(text);
  call.sync = false;
  // No deadlines are passed and the call is not sync, so only the write is waited for.
  RpcOutcome outcome = co_await DirectCall::await(std::move(shared), std::move(call), nullptr);
  // Any outcome other than a ClientError counts as success.
  if (auto* error = std::get_if<ClientError>(&outcome)) co_return fail(std::move(*error));
  co_return Result<void>{};
}

void inject(ClientShared& shared, Text text) {
  // Without a connected session the text is dropped before the queue is looked up.
  if (!shared.connected.load(std::memory_order_acquire)) return;
  // `try_push` never waits: a full or closed queue drops the text, and with no ack nobody is told.
  if (auto queue = shared.outbound_sender()) queue->try_push(OutboundItem{std::move(text), std::nullopt});
}

}  // namespace quvo::client
