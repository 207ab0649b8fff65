// The outbound path into the current session: `send_text` waits for room and for the write,
// `inject` never waits and never fails visibly.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/client/records.hpp"
#include "core/client/shared.hpp"
#include "core/result.hpp"

namespace quvo::client {

// Completes once the session has written `text`. Errors: NotConnected (no session),
// OutgoingQueueClosed (the session ended before writing it), SendFailed (the write failed).
boost::asio::awaitable<Result<void>> send_text(std::shared_ptr<ClientShared> shared, Text text);

// Queues `text` without an acknowledgement when a session runs and its queue has room;
// otherwise the text is dropped.
void inject(ClientShared& shared, Text text);

}  // namespace quvo::client
