// One session: the life of one connected transport. A reader owns the transport's read side
// and dispatches every message in arrival order; a writer drains the outbound queue and sends
// the keep-alives the runtime's deadline queue marks due; the control channel's stop and
// disconnect requests end it. All of them run on the caller's strand.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/client/records.hpp"
#include "core/client/shared.hpp"
#include "core/transport/transport.hpp"

namespace quvo::client {

namespace asio = boost::asio;

struct SessionTimings {
  std::chrono::steady_clock::duration pin_period = std::chrono::seconds(60);
  std::chrono::steady_clock::duration nch_period = std::chrono::seconds(360);
  // An orderly close that takes longer is abandoned (the socket is dropped anyway).
  std::chrono::steady_clock::duration close_limit = std::chrono::seconds(2);
};

// Runs until the session ends. The caller has installed `queue` as the outbound sender and
// set `connected`; on return (or when the coroutine is dropped) `queue` is closed, so items
// still in it fail their senders with OutgoingQueueClosed.
asio::awaitable<SessionEnd> run_session(std::shared_ptr<ClientShared> shared,
                                        transport::Transport transport,
                                        std::shared_ptr<OutboundQueue> queue,
                                        SessionTimings timings = {});

}  // namespace quvo::client
