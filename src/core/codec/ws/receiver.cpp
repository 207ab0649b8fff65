// Frame handling, reassembly and message completion.
#include "core/codec/ws/receiver.hpp"

#include <cstdio>

#include "core/text/utf8.hpp"

namespace quvo::codec::ws {

namespace {

// Every framing and message rule broken here fails as WebSocketFailed.
Unexpected<ClientError> protocol_error(std::string text) { return fail(ErrorKind::WebSocketFailed, std::move(text)); }

}  // namespace

// When check_utf8 reports nothing, the bytes are copied unchanged; otherwise lossy_utf8 builds the
// replaced text.
Message to_text(std::string_view bytes) {
  if (!text::check_utf8(bytes)) return std::make_shared<const std::string>(bytes);
  return std::make_shared<const std::string>(text::lossy_utf8(bytes));
}

// On the unchanged path the string is moved into the message instead of copied.
Message to_text(std::string&& bytes) {
  if (!text::check_utf8(bytes)) return std::make_shared<const std::string>(std::move(bytes));
  return std::make_shared<const std::string>(text::lossy_utf8(bytes));
}

// Every rule that the header and the message state decide. They are checked before the
// payload is waited for, so a frame that will be refused is never buffered.
Result<void> Receiver::check(const FrameHeader& h) const {
  switch (h.opcode) {
    case opcode::kClose:
    case opcode::kPing:
    case opcode::kPong:
      // Control frames cannot be fragmented, and their payload must be under 126 bytes.
      if (!h.fin || h.payload_len >= kControlPayloadLimit) return protocol_error("invalid control frame");
      // permessage-deflate gives RSV1 a meaning on the first frame of a data message only.
      if (h.rsv1) return protocol_error("RSV1 set on a control frame");
      return {};
    case opcode::kText:
    case opcode::kBinary:
      // A Text or Binary frame while a fragmented message is open is refused.
      if (state_ != State::None) return protocol_error("new message started before the previous one ended");
      if (h.rsv1 && mode_ == DeflateMode::None)
        return protocol_error("compressed frame without negotiated permessage-deflate");
      return {};
    case opcode::kContinuation:
      if (h.rsv1) return protocol_error("RSV1 set on a continuation frame");
      if (state_ == State::None) return protocol_error("continuation frame without a message");
      // The running total is checked before the payload arrives. With a limit of 100, 90 bytes
      // assembled and a 20-byte fragment, the frame is refused.
      if (assembly_.size() + h.payload_len > limit_) return protocol_error("fragmented message is too large");
      return {};
    default: {
      char text[24];
      std::snprintf(text, sizeof text, "unknown opcode 0x%x", unsigned{h.opcode});
      return protocol_error(text);
    }
  }
}

// Compressed input is inflated and completed again as plain bytes. A client turns any message into
// text whatever `binary` says; a server checks only text messages for UTF-8.
Result<Message> Receiver::complete(std::string_view payload, bool compressed, bool binary) {
  if (compressed) {
    auto inflated = inflater_.inflate(payload);
    if (!inflated) return fail(std::move(inflated).error());
    return complete(std::move(*inflated), false, binary);
  }
  if (role_ == Role::Client) return to_text(payload);
  if (!binary && !text::valid_utf8(payload)) return protocol_error("text message is not valid UTF-8");
  return std::make_shared<const std::string>(payload);
}

Result<Message> Receiver::complete(std::string&& bytes, bool compressed, bool binary) {
  // The view points into `bytes`, which outlives the inflate call.
  if (compressed) return complete(std::string_view(bytes), true, binary);
  if (role_ == Role::Client) return to_text(std::move(bytes));
  if (!binary && !text::valid_utf8(bytes)) return protocol_error("text message is not valid UTF-8");
  return std::make_shared<const std::string>(std::move(bytes));
}

Result<Inbound> Receiver::step(std::span<char> buffered) {
  const std::string_view bytes(buffered.data(), buffered.size());
  auto parsed = parse_header(bytes, role_, limit_);
  if (!parsed) return fail(std::move(parsed).error());
  Inbound out;
  if (!*parsed) {
    // A header's length is unknown until its first bytes arrive, so one more byte than is buffered
    // is asked for: 1 byte buffered gives `need` 2.
    out.need = bytes.size() + 1;
    return out;
  }
  const FrameHeader& h = **parsed;
  // Rules are checked before the payload is waited for, so a refused frame is never buffered
  // whole.
  if (auto ok = check(h); !ok) return fail(std::move(ok).error());
  if (bytes.size() < h.frame_size()) {
    out.need = h.frame_size();
    return out;
  }
  // The payload and a Ping's view point into `buffered`. They hold only until these `used` bytes
  // are taken off.
  out.used = static_cast<std::size_t>(h.frame_size());
  char* payload_at = buffered.data() + h.size;
  const auto len = static_cast<std::size_t>(h.payload_len);
  // Unmasking happens in place, so the caller's bytes change.
  if (h.masked) apply_mask(payload_at, len, h.mask);
  const std::string_view payload(payload_at, len);

  switch (h.opcode) {
    case opcode::kPing:
      out.kind = Inbound::Kind::Ping;
      out.payload = payload;
      return out;
    case opcode::kPong:
      out.kind = Inbound::Kind::Consumed;
      return out;
    case opcode::kClose: {
      out.kind = Inbound::Kind::Close;
      // judge_close decides both the reply and the fault, and the reply may view `buffered`.
      CloseVerdict verdict = judge_close(payload);
      out.payload = verdict.reply;
      out.fault = std::move(verdict.fault);
      return out;
    }
    case opcode::kText:
    case opcode::kBinary:
      // The opcode of the first frame decides the kind for all of its continuations.
      binary_ = h.opcode == opcode::kBinary;
      if (!h.fin) {
        assembly_.assign(payload);
        // Compression is taken from the first frame's RSV1, since check() refuses RSV1 on
        // continuations.
        state_ = h.rsv1 ? State::Compressed : State::Plain;
        out.kind = Inbound::Kind::Consumed;
        return out;
      }
      // A single-frame message is completed straight from the view, with no copy into `assembly_`.
      if (auto m = complete(payload, h.rsv1, binary_); !m) {
        return fail(std::move(m).error());
      } else {
        out.kind = Inbound::Kind::Message;
        out.binary = binary_;
        out.compressed = h.rsv1;
        out.message = std::move(*m);
        return out;
      }
    default:  // continuation; check() refused every other opcode
      assembly_.append(payload);
      out.kind = Inbound::Kind::Consumed;
      // A non-final continuation is only appended.
      if (!h.fin) return out;
      const bool compressed = state_ == State::Compressed;
      // The state is reset and `assembly_` emptied before completing, so a failed inflate or UTF-8
      // check still leaves the receiver ready for a new message. The reassignment gives a known
      // empty string after the move.
      state_ = State::None;
      std::string whole = std::move(assembly_);
      assembly_ = std::string();
      Result<Message> m = complete(std::move(whole), compressed, binary_);
      if (!m) return fail(std::move(m).error());
      out.kind = Inbound::Kind::Message;
      out.binary = binary_;
      out.compressed = compressed;
      out.message = std::move(*m);
      return out;
  }
}

}  // namespace quvo::codec::ws
