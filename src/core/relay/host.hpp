// What the local endpoint shares with the client it serves, and all it touches of it: the feed
// of the game server's messages, the way into the current session, the stop request and the
// token a program must present.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/codec/message.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/watch.hpp"

namespace quvo::relay {

// The game server's messages on their way to local programs. Dispatch publishes while anyone
// watches; each program's connection subscribes just before its upgrade is answered.
using Feed = rt::Broadcast<codec::Message>;

// A program may fall behind by this many messages, or by this many bytes beside the message it
// takes next: what one that stops reading can make the client hold for it until it is cut off.
inline constexpr std::size_t kFeedSlots = 4096;
inline constexpr std::size_t kFeedBytes = 1024 * 1024;

// A feed weighs each message by its text.
std::shared_ptr<Feed> make_feed();

// Made by the client when `run()` opens the endpoint; the accept task and every connection
// share it, and through it keep the client alive while they run. Every field is set.
struct Host {
  std::shared_ptr<Feed> feed;
  // Hands a program's message to the current session: never waits, and drops the message when
  // no session runs or its queue is full.
  std::function<void(codec::Message)> inject;
  std::shared_ptr<rt::WatchedFlag> stop;
  std::string token;
};

}  // namespace quvo::relay
