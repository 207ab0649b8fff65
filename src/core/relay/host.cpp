// The feed's budget counts message text.
#include "core/relay/host.hpp"

namespace quvo::relay {

namespace {

std::size_t text_bytes(const codec::Message& m) noexcept { return m ? m->size() : 0; }

}  // namespace

std::shared_ptr<Feed> make_feed() { return Feed::make(kFeedSlots, kFeedBytes, &text_bytes); }

}  // namespace quvo::relay
