// Frames between the local proxy and a local program.
#include "core/client/proxy_frames.hpp"

#include <utility>

#include "core/transport/ws/frame.hpp"

namespace quvo::client {

namespace ws = transport::ws;

namespace {

Unexpected<ClientError> fault(std::string_view what) { return fail(ErrorKind::WebSocketFailed, std::string(what)); }

}  // namespace

std::size_t server_frame_header(std::uint8_t opcode, std::size_t len, std::array<char, 10>& out) noexcept {
  return ws::write_header(reinterpret_cast<unsigned char*>(out.data()), opcode, len, false);
}

Result<ProgramFrame> ProgramFrames::step(std::span<char> buffered) {
  // A reassembled payload handed out by the last step points into assembly_; it stays valid until
  // this call, which clears it first.
  if (delivered_) {
    assembly_.clear();
    delivered_ = false;
  }
  auto parsed = ws::parse_header(std::string_view(buffered.data(), buffered.size()));
  if (!parsed) return fail(std::move(parsed).error());
  // An incomplete header gives NeedMore with need 0, because the frame's size is not yet known.
  if (!*parsed) return ProgramFrame{};
  const ws::FrameHeader& h = **parsed;
  if (!h.masked) return fault("frame from the local program is not masked");
  if (h.rsv1) return fault("frame has RSV1 set");
  const bool control = h.opcode & 0x8;
  if (control) {
    if (h.opcode != ws::opcode::kClose && h.opcode != ws::opcode::kPing && h.opcode != ws::opcode::kPong)
      return fault("unknown opcode");
    if (!h.fin) return fault("fragmented control frame");
    if (h.payload_len >= ws::kControlPayloadLimit) return fault("control frame too long");
  } else if (h.opcode > ws::opcode::kBinary) {
    return fault("unknown opcode");
  }
  // Checked from the header alone, before the payload has arrived, so an oversized frame is
  // refused without buffering it. A continuation also counts the bytes already assembled, so 10
  // MiB held plus a 7 MiB fragment is refused.
  if (h.payload_len > kProgramMessageLimit ||
      (h.opcode == ws::opcode::kContinuation && assembly_.size() + h.payload_len > kProgramMessageLimit))
    return fault("message too large");
  const auto frame_size = static_cast<std::size_t>(h.frame_size());
  // Nothing has been unmasked yet, so the next call parses the same bytes again once more have
  // been read; need tells the caller how much room the whole frame takes.
  if (buffered.size() < frame_size) return ProgramFrame{ProgramFrame::Kind::NeedMore, 0, frame_size, {}};

  char* data = buffered.data() + h.size;
  const auto len = static_cast<std::size_t>(h.payload_len);
  // Because the payload is unmasked in place, these bytes must not be stepped over twice: the
  // caller takes `used` bytes off the front afterwards.
  ws::apply_mask(data, len, h.mask);
  const std::string_view payload(data, len);
  auto frame = [&](ProgramFrame::Kind kind, std::string_view p = {}) {
    return ProgramFrame{kind, frame_size, 0, p};
  };
  switch (h.opcode) {
    case ws::opcode::kPing:
      return frame(ProgramFrame::Kind::Ping, payload);
    case ws::opcode::kPong:
      return frame(ProgramFrame::Kind::Consumed);
    case ws::opcode::kClose:
      return frame(ProgramFrame::Kind::Close, payload);
    case ws::opcode::kContinuation:
      if (!assembling_) return fault("continuation frame without a message");
      assembly_.append(payload);
      if (!h.fin) return frame(ProgramFrame::Kind::Consumed);
      delivered_ = true;
      // std::exchange reads the opening opcode and resets assembling_ to 0 in one step; delivered_
      // makes the next call clear assembly_.
      return frame(std::exchange(assembling_, 0) == ws::opcode::kText ? ProgramFrame::Kind::Text
                                                                       : ProgramFrame::Kind::Binary,
                   assembly_);
    default:  // text or binary
      // Control frames may fall between fragments and are handled above, but a new data message
      // may not.
      if (assembling_) return fault("new message inside a fragmented one");
      if (!h.fin) {
        assembling_ = h.opcode;
        assembly_.assign(payload);
        return frame(ProgramFrame::Kind::Consumed);
      }
      return frame(h.opcode == ws::opcode::kText ? ProgramFrame::Kind::Text : ProgramFrame::Kind::Binary, payload);
  }
}

}  // namespace quvo::client
