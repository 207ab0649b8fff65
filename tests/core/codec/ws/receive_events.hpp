// Test support: a Receiver fed the way a driver feeds it (append what a read brought, step
// until more is needed, trim when caught up), with what came out listed as texts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/ws/receiver.hpp"

namespace quvo::testing {

inline std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out.append({kHex[c >> 4], kHex[c & 15]});
  return out;
}

// Each message's text ("binary:<hex>" for a binary message a server hands on), "ping:<hex>",
// "close:<hex>" (the reply's payload, then the fault of a Close that fails the connection) or
// "error: <inner text>"; a Close or an error ends the list. A broken contract of the receiver
// itself ends it with "violation: ..." and, when `violation` is given, sets it too (a message's
// text may say anything).
inline std::vector<std::string> receive_events(codec::ws::Role role, codec::ws::DeflateMode mode,
                                               const std::vector<std::string_view>& chunks,
                                               bool* violation = nullptr,
                                               std::uint64_t limit = codec::ws::kMaxPayload) {
  auto broken = [violation](std::string what) {
    if (violation) *violation = true;
    return std::vector<std::string>{"violation: " + what};
  };
  using codec::ws::Inbound;
  codec::ws::Receiver r(role, mode, limit);
  // An inflated message is held to the inflater's limit; a client's text may grow by replacement
  // characters, a server's messages are as they came.
  const std::uint64_t held =
      mode == codec::ws::DeflateMode::None ? limit : std::max<std::uint64_t>(limit, codec::ws::kMaxPayload);
  const std::uint64_t longest = role == codec::ws::Role::Client ? 3 * held : held;
  std::string buf;
  std::size_t head = 0;
  std::vector<std::string> out;
  for (std::string_view chunk : chunks) {
    buf.append(chunk);
    for (;;) {
      auto step = r.step(std::span<char>(buf.data() + head, buf.size() - head));
      if (!step) {
        out.push_back("error: " + step.error().detail);
        return out;
      }
      head += step->used;
      if (head > buf.size()) return broken("consumed bytes it did not have");
      switch (step->kind) {
        case Inbound::Kind::NeedMore:
          if (step->need <= buf.size() - head || step->need > limit + codec::ws::kMaxHeader)
            return broken("asked for " + std::to_string(step->need) + " bytes");
          break;
        case Inbound::Kind::Message:
          if (!step->message || step->message->size() > longest) return broken("message over the limit");
          out.push_back(step->binary && role == codec::ws::Role::Server ? "binary:" + hex(*step->message)
                                                                        : *step->message);
          continue;
        case Inbound::Kind::Ping:
          out.push_back("ping:" + hex(step->payload));
          continue;
        case Inbound::Kind::Close:
          out.push_back("close:" + hex(step->payload));
          if (!step->fault.empty()) out.push_back("error: " + step->fault);
          return out;
        case Inbound::Kind::Consumed:
          continue;
      }
      break;
    }
    // Caught up, as the driver is when it waits: trimming must change nothing.
    if (head == buf.size()) r.trim();
  }
  return out;
}

}  // namespace quvo::testing
