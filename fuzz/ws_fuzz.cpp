// libFuzzer target for the WebSocket receiving side: arbitrary server byte streams through the
// frame parser, reassembly and the inflater, in each deflate mode. Besides not crashing, the
// events must not depend on how the bytes were cut into reads, and no message may pass the
// size limit. Built with clang into its own configuration (the codecs are compiled into the
// target with full instrumentation), run from the seeds in fuzz/corpus/ws copied elsewhere:
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUVO_BUILD_PYTHON=OFF
//     -DQUVO_BUILD_TESTS=OFF -DQUVO_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   ninja -C build/fuzz ws_fuzz && build/fuzz/ws_fuzz -max_len=8192 -rss_limit_mb=2048 CORPUS_DIR
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "transport/ws/receive_events.hpp"

namespace {

using quvo::transport::ws::DeflateMode;

// The events of `bytes` fed in pieces whose sizes come from `cuts` (none: all at once).
std::vector<std::string> events(DeflateMode mode, std::string_view bytes, std::string_view cuts) {
  std::vector<std::string_view> chunks;
  for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
    std::size_t n = bytes.size() - at;
    if (!cuts.empty()) n = std::min<std::size_t>(n, 1 + static_cast<unsigned char>(cuts[i % cuts.size()]));
    chunks.push_back(bytes.substr(at, n));
    at += n;
  }
  bool violation = false;
  auto out = quvo::testing::receive_events(mode, chunks, &violation);
  if (violation) std::abort();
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
