// Deflate negotiation and the message inflater.
#include "core/codec/ws/deflate.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <zlib.h>

#include "core/codec/ws/frame.hpp"
#include "core/text/space.hpp"

namespace quvo::codec::ws {

namespace {

constexpr int kWindowBits = 15;
constexpr std::size_t kWindow = std::size_t{1} << kWindowBits;
// zlib's decompressor state beside its window, for accounting only.
constexpr std::size_t kStateBytes = 7200;
// A history up to this long is saved as bytes when idle; a longer one keeps the live window.
constexpr std::size_t kSaveHistoryLimit = kWindow / 2;
constexpr std::size_t kOutputCap = kMaxPayload + 1;  // one byte past the limit shows it is passed
// Output space above this is given back after its message.
constexpr std::size_t kKeptOutput = 2 * 65536;
constexpr unsigned char kTail[4] = {0x00, 0x00, 0xFF, 0xFF};

// Calls `f` with each piece of `s` cut at `sep` until it returns true; whether one did.
template <class F>
bool any_piece(std::string_view s, char sep, F f) {
  for (;;) {
    const auto at = s.find(sep);
    if (f(s.substr(0, at))) return true;
    if (at == std::string_view::npos) return false;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

DeflateMode negotiate_deflate(std::string_view extensions) noexcept {
  DeflateMode mode = DeflateMode::None;
  any_piece(extensions, ',', [&](std::string_view offer) {
    const auto at = offer.find(';');
    if (text::trim_white_space(offer.substr(0, at)) != "permessage-deflate") return false;
    const bool reset = at != std::string_view::npos && any_piece(offer.substr(at + 1), ';', [](std::string_view p) {
      return text::trim_white_space(p.substr(0, p.find('='))) == "server_no_context_takeover";
    });
    mode = reset ? DeflateMode::ResetPerMessage : DeflateMode::KeepContext;
    return true;
  });
  return mode;
}

void Inflater::End::operator()(z_stream_s* z) const noexcept {
  inflateEnd(z);
  delete z;
}

void Inflater::Free::operator()(char* p) const noexcept { std::free(p); }

void Inflater::reserve_output(std::size_t capacity) {
  if (capacity <= out_cap_) return;
  char* grown = static_cast<char*>(std::realloc(out_.get(), capacity));
  if (!grown) throw std::bad_alloc();
  (void)out_.release();
  out_.reset(grown);
  out_cap_ = capacity;
}

std::size_t Inflater::held_bytes() const noexcept {
  return out_cap_ + (history_.empty() ? 0 : history_.capacity()) + (z_ ? kStateBytes + kWindow + sizeof(z_stream) : 0);
}

Result<void> Inflater::open() {
  auto z = std::make_unique<z_stream>();
  if (const int rc = inflateInit2(z.get(), -kWindowBits); rc != Z_OK)
    return fail(ErrorKind::WebSocketFailed, std::string("could not inflate a message: ") + zError(rc));
  z_.reset(z.release());
  if (!history_.empty()) {
    inflateSetDictionary(z_.get(), reinterpret_cast<const Bytef*>(history_.data()),
                         static_cast<uInt>(history_.size()));
    std::string().swap(history_);
  }
  return {};
}

void Inflater::trim() noexcept {
  out_.reset();
  out_cap_ = 0;
  if (!z_) return;
  if (mode_ == DeflateMode::ResetPerMessage) {
    z_.reset();
    return;
  }
  // Only a stream that stopped between blocks is its window and nothing more: one that a
  // server left inside a block (no sync flush) still needs the live state.
  constexpr int kBetweenBlocks = 128;  // zlib's data_type: expecting a block header, no bits held
  if (!ended_ && z_->data_type != kBetweenBlocks) return;
  uInt have = 0;
  inflateGetDictionary(z_.get(), nullptr, &have);
  if (have > kSaveHistoryLimit) return;
  try {
    history_.resize(have);
  } catch (...) {
    return;  // keeping the live window is always correct
  }
  inflateGetDictionary(z_.get(), reinterpret_cast<Bytef*>(history_.data()), &have);
  z_.reset();
  ended_ = false;  // a reopened stream starts fresh, with the history as its dictionary
}

Result<void> Inflater::run(std::string_view input, std::size_t& len) {
  z_stream& z = *z_;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  for (;;) {
    if (out_cap_ - len < 4096 && out_cap_ < kOutputCap) {
      const std::size_t grown = out_cap_ <= 65536 ? out_cap_ + 65536 : out_cap_ * 2;
      reserve_output(std::min(grown, kOutputCap));
    }
    const std::size_t spare = out_cap_ - len;
    z.next_out = reinterpret_cast<Bytef*>(out_.get() + len);
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(spare, 0xFFFFFFFFu));
    const uInt in_before = z.avail_in, out_before = z.avail_out;
    const int rc = ::inflate(&z, Z_SYNC_FLUSH);
    const std::size_t produced = out_before - z.avail_out;
    const bool consumed = z.avail_in != in_before;
    len += produced;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return fail(ErrorKind::WebSocketFailed,
                  std::string("could not inflate a message: ") + (z.msg ? z.msg : zError(rc)));
    if (len > kMaxPayload)
      return fail(ErrorKind::WebSocketFailed, "a message inflates to more than 67108864 bytes");
    if (rc == Z_STREAM_END) {
      ended_ = true;
      return {};
    }
    if (consumed) {
      if (z.avail_in > 0 || z.avail_out == 0) continue;
      return {};
    }
    if (z.avail_in == 0 && z.avail_out > 0) return {};
    if (produced > 0) continue;
    return fail(ErrorKind::WebSocketFailed, "inflate made no progress on a compressed message");
  }
}

Result<std::string> Inflater::inflate(std::string_view payload) {
  if (!z_) {
    if (auto opened = open(); !opened) return fail(std::move(opened).error());
  } else if (ended_) {
    // The sender finished its deflate stream; the next message starts a new one, which may
    // still refer back to what came before in keep-context mode.
    uInt have = 0;
    inflateGetDictionary(z_.get(), nullptr, &have);
    history_.resize(have);
    inflateGetDictionary(z_.get(), reinterpret_cast<Bytef*>(history_.data()), &have);
    inflateReset(z_.get());
    if (have) inflateSetDictionary(z_.get(), reinterpret_cast<const Bytef*>(history_.data()), have);
    std::string().swap(history_);
  }
  ended_ = false;
  reserve_output(std::min<std::size_t>(std::max<std::size_t>(1024, std::uint64_t{4} * payload.size()), kOutputCap));
  std::size_t len = 0;
  if (auto r = run(payload, len); !r) return fail(std::move(r).error());
  if (!ended_) {
    if (auto r = run(std::string_view(reinterpret_cast<const char*>(kTail), 4), len); !r)
      return fail(std::move(r).error());
  }
  std::string out(out_.get(), len);
  if (out_cap_ > kKeptOutput) {
    out_.reset();
    out_cap_ = 0;
  }
  if (mode_ == DeflateMode::ResetPerMessage) {
    inflateReset(z_.get());
    ended_ = false;
  }
  return out;
}

}  // namespace quvo::codec::ws
