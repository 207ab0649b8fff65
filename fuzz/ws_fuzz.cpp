// libFuzzer target for the WebSocket receiving side at either end: arbitrary byte streams
// through the frame parser, reassembly and the inflater, as a client reading a server in each
// deflate mode and as a server reading a client (the local endpoint, with a small message limit
// so that inputs reach it). Besides not crashing, the events must not depend on how the bytes
// were cut into reads, and no message may pass its limit. Built with clang into its own
// configuration (the codec library is instrumented with it), run from the seeds in
// fuzz/corpus/ws copied elsewhere:
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUVO_BUILD_PYTHON=OFF
//     -DQUVO_BUILD_TESTS=OFF -DQUVO_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   ninja -C build/fuzz ws_fuzz && build/fuzz/ws_fuzz -max_len=8192 -rss_limit_mb=2048 CORPUS_DIR
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "codec/ws/receive_events.hpp"

namespace {

using quvo::codec::ws::DeflateMode;
using quvo::codec::ws::Role;

// The server end's message limit: far below the client's, so that short inputs cross it.
constexpr std::uint64_t kServerLimit = 1024;

struct Side {
  Role role;
  DeflateMode mode;
};

// The events of `bytes` fed in pieces whose sizes come from `cuts` (none: all at once).
std::vector<std::string> events(Side side, std::string_view bytes, std::string_view cuts) {
  std::vector<std::string_view> chunks;
  for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
    std::size_t n = bytes.size() - at;
    if (!cuts.empty()) n = std::min<std::size_t>(n, 1 + static_cast<unsigned char>(cuts[i % cuts.size()]));
    chunks.push_back(bytes.substr(at, n));
    at += n;
  }
  bool violation = false;
  const std::uint64_t limit = side.role == Role::Server ? kServerLimit : quvo::codec::ws::kMaxPayload;
  auto out = quvo::testing::receive_events(side.role, side.mode, chunks, &violation, limit);
  if (violation) std::abort();
  return out;
}

}  // namespace

// Input: one byte choosing the end and the mode (0-2: a client in each deflate mode, 3: a
// server), one byte giving the length of the cut table, the cut table, then the peer's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned choice = data[0] % 4;
  const Side side = choice == 3 ? Side{Role::Server, DeflateMode::None}
                                : Side{Role::Client, static_cast<DeflateMode>(choice)};
  const std::size_t ncuts = std::min<std::size_t>(data[1] % 16, size - 2);
  const std::string_view cuts(reinterpret_cast<const char*>(data + 2), ncuts);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2 + ncuts), size - 2 - ncuts);
  const auto whole = events(side, bytes, {});
  const auto bytewise = events(side, bytes, std::string_view("\0", 1));
  if (whole != bytewise) std::abort();
  if (!cuts.empty() && events(side, bytes, cuts) != whole) std::abort();
  return 0;
}
