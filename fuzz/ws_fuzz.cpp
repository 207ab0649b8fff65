// libFuzzer target for the WebSocket receiving side: arbitrary server byte streams through the
// frame parser, reassembly and the inflater, in each deflate mode. Besides not crashing, the
// events must not depend on how the bytes were cut into reads, and no message may pass the
// size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/transport/ws/receiver.hpp"

namespace {

using namespace quvo::transport::ws;

// Feeds `bytes` in pieces whose sizes come from `cuts` (0 = all at once) and lists the events.
std::vector<std::string> events(DeflateMode mode, std::string_view bytes, std::string_view cuts) {
  Receiver r(mode);
  std::string buf;
  std::size_t head = 0, at = 0, cut = 0;
  std::vector<std::string> out;
  while (at < bytes.size()) {
    std::size_t n = bytes.size() - at;
    if (!cuts.empty()) n = std::min<std::size_t>(n, 1 + static_cast<unsigned char>(cuts[cut++ % cuts.size()]));
    buf.append(bytes.substr(at, n));
    at += n;
    for (;;) {
      auto step = r.step(std::span<char>(buf.data() + head, buf.size() - head));
      if (!step) {
        out.push_back("error: " + step.error().detail);
        return out;
      }
      head += step->used;
      if (head > buf.size()) std::abort();
      using Kind = Inbound::Kind;
      if (step->kind == Kind::NeedMore) {
        if (step->need <= buf.size() - head || step->need > kMaxPayload + 14) std::abort();
        break;
      }
      if (step->kind == Kind::Message) {
        if (!step->message || step->message->size() > 3 * kMaxPayload) std::abort();
        out.push_back("message " + *step->message);
      }
      if (step->kind == Kind::Ping) out.push_back("ping " + std::string(step->payload));
      if (step->kind == Kind::Close) {
        out.push_back("close " + std::string(step->payload));
        return out;
      }
      if (step->kind != Kind::Consumed && step->kind != Kind::Ping && step->kind != Kind::Message) std::abort();
    }
    // Idle between reads, as the driver is when it waits: trimming must not change a thing.
    if (head == buf.size()) r.trim();
  }
  return out;
}

}  // namespace

// Input: one byte choosing the mode, one byte giving the length of the cut table, the cut
// table, then the server's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto mode = static_cast<DeflateMode>(data[0] % 3);
  const std::size_t ncuts = std::min<std::size_t>(data[1] % 16, size - 2);
  const std::string_view cuts(reinterpret_cast<const char*>(data + 2), ncuts);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2 + ncuts), size - 2 - ncuts);
  const auto whole = events(mode, bytes, {});
  const auto bytewise = events(mode, bytes, std::string_view("\0", 1));
  if (whole != bytewise) std::abort();
  if (!cuts.empty() && events(mode, bytes, cuts) != whole) std::abort();
  return 0;
}
