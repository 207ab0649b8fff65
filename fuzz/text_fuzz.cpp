// UTF-8 handling of arbitrary bytes: the fast validity check against the byte-exact walk, the
// decoder against the walk's verdict, and the lossy conversion always giving valid text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text/space.hpp"
#include "core/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quvo::text;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto walked = scan_utf8(bytes);
  if (valid_utf8(bytes) == walked.has_value()) std::abort();

  // Decoding sequence by sequence stops exactly where the walk places the fault.
  std::size_t at = 0;
  char32_t cp = 0;
  while (at < bytes.size()) {
    const std::size_t n = decode_utf8(bytes, at, cp);
    if (n == 0) break;
    std::string again;
    append_utf8(cp, again);
    if (again != bytes.substr(at, n)) std::abort();
    at += n;
  }
  if (at != (walked ? walked->valid_up_to : bytes.size())) std::abort();

  if (!valid_utf8(lossy_utf8(bytes))) std::abort();
  const std::string_view trimmed = trim_white_space(bytes);
  if (trimmed.data() < bytes.data() || trimmed.data() + trimmed.size() > bytes.data() + bytes.size()) std::abort();
  return 0;
}
