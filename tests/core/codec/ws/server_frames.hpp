// Test support: what a WebSocket server puts on the wire. Frames as a server writes them
// (unmasked unless asked) and message payloads compressed the permessage-deflate way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <zlib.h>

namespace quvo::testing {

// A 64-bit length as a frame header carries it (big-endian), for headers built by hand.
inline std::string be64(std::uint64_t v) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  return out;
}

// One server frame: FIN, RSV1 and opcode in the first byte, the shortest length code.
inline std::string server_frame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool rsv1 = false) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | opcode));
  const std::uint64_t len = payload.size();
  if (len < 126) {
    out.push_back(static_cast<char>(len));
  } else if (len < 65536) {
    out.push_back(126);
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len));
  } else {
    out.push_back(127);
    out.append(be64(len));
  }
  out.append(payload);
  return out;
}

// A raw deflate stream as a permessage-deflate sender keeps it: each message ends with a
// sync flush whose 0x00 0x00 0xFF 0xFF tail is cut off. With `reset` every message starts
// from an empty window (server_no_context_takeover).
class Compressor {
 public:
  explicit Compressor(bool reset = false, int level = Z_DEFAULT_COMPRESSION) : reset_(reset), z_(new z_stream{}) {
    deflateInit2(z_.get(), level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  }
  ~Compressor() { deflateEnd(z_.get()); }

  // Lets the next message refer back to `history`, as a sender that started a new deflate
  // stream but kept its window would.
  void set_dictionary(std::string_view history) {
    deflateSetDictionary(z_.get(), reinterpret_cast<const Bytef*>(history.data()), static_cast<uInt>(history.size()));
  }

  // `finish`: end the deflate stream with a final block instead (the tail is then not cut).
  std::string message(std::string_view text, bool finish = false) {
    std::string out(deflateBound(z_.get(), text.size()) + 64, '\0');
    z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z_->avail_in = static_cast<uInt>(text.size());
    std::size_t len = 0;
    for (;;) {
      z_->next_out = reinterpret_cast<Bytef*>(out.data() + len);
      z_->avail_out = static_cast<uInt>(out.size() - len);
      const int rc = deflate(z_.get(), finish ? Z_FINISH : Z_SYNC_FLUSH);
      len = out.size() - z_->avail_out;
      if (rc == Z_STREAM_END || (z_->avail_out > 0 && z_->avail_in == 0)) break;
      out.resize(out.size() * 2);
    }
    out.resize(len);
    if (finish) {
      deflateReset(z_.get());
      return out;
    }
    out.resize(len - 4);  // the 0x00 0x00 0xFF 0xFF of the sync flush
    if (reset_) deflateReset(z_.get());
    return out;
  }

 private:
  bool reset_;
  std::unique_ptr<z_stream> z_;
};

}  // namespace quvo::testing
