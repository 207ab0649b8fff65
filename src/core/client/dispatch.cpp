// Inbound dispatch: field cut, layout choice, waiter/handler routing and payload parsing.
#include "core/client/dispatch.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "core/extract/projection.hpp"
#include "core/json/reader.hpp"
#include "core/text/ascii.hpp"
#include "core/text/numbers.hpp"

namespace quvo::client {
namespace {

// Fields past the eighth are never cut; parse_xt reads at most index 5 (status at 3, error code at
// 4, payload at 5), and the payload runs to the end of the text anyway.
constexpr std::size_t kMaxFields = 8;
// Texts from this long on are checked against a queue's room before any work is spent on them.
constexpr std::size_t kLongText = 64 * 1024;

// Up to kMaxFields [start, end) offsets into one message text; only the first `count` entries are
// filled.
struct Fields {
  std::array<std::pair<std::size_t, std::size_t>, kMaxFields> span{};  // [start, end)
  std::size_t count = 0;

  bool has(std::size_t i) const noexcept { return i < count; }
  // Callers check has(i) first, because `span` is read without a bounds check.
  std::string_view get(std::string_view text, std::size_t i) const noexcept {
    return text.substr(span[i].first, span[i].second - span[i].first);
  }
};

// Cuts after the leading "%" at every "%"; a "%" closing the text opens no further field.
Fields cut_fields(std::string_view text) noexcept {
  Fields f;
  // Starting at 1 skips the leading "%". For "%xt%cmd%1%" the fields are "xt" [1,3), "cmd" [4,7)
  // and "1" [8,9); then pos is 10, the text's size, so the closing "%" adds no empty field.
  std::size_t pos = 1;
  while (f.count < kMaxFields && pos < text.size()) {
    std::size_t end = text.find('%', pos);
    if (end == std::string_view::npos) end = text.size();
    f.span[f.count++] = {pos, end};
    pos = end + 1;
  }
  return f;
}

json::Value empty_object() { return json::Value(json::Object{}); }

json::Value payload_value(ClientShared& shared, const std::string& command,
                          const std::optional<std::string_view>& payload, json::BatchArena& batch) {
  // A message without a payload field still yields a value: the empty object.
  if (!payload) return empty_object();
  std::string_view p = *payload;
  if (!p.empty() && (p.front() == '{' || p.front() == '[')) {
    // The shared reference keeps the projection alive even if it is replaced meanwhile.
    if (extract::Projection proj = shared.projections.lookup(command)) {
      auto parsed = extract::parse_projected(p, *proj, &batch);
      // A failed projected parse gives the empty object; it does not fall back to the plain parse.
      return parsed ? std::move(*parsed) : empty_object();
    }
  }
  auto plain = parse_plain_payload(p, &batch);
  return plain ? std::move(*plain) : empty_object();
}

}  // namespace

std::optional<XtMessage> parse_xt(std::string_view text) noexcept {
  if (text.size() < 4 || text.substr(0, 4) != "%xt%") return std::nullopt;
  Fields f = cut_fields(text);
  if (!f.has(2)) return std::nullopt;

  XtMessage m;
  std::size_t command_at, status_at;
  // Layout choice. In "%xt%cmd%1%..." field 2 ("1") is an integer, so the command is field 1. In
  // "%xt%zone%cmd%1%..." field 2 is not, so field 3 must be the status and field 2 the command.
  if (auto s = text::parse_int<std::int32_t>(f.get(text, 2))) {
    command_at = 1, status_at = 2;
    m.status = *s;
  } else if (f.has(3)) {
    auto s3 = text::parse_int<std::int32_t>(f.get(text, 3));
    if (!s3) return std::nullopt;
    command_at = 2, status_at = 3;
    m.status = *s3;
  } else {
    return std::nullopt;
  }
  m.command = f.get(text, command_at);

  // The field after the status counts as the error code only if it reads as an integer. Otherwise
  // it starts the payload and error_code stays 0.
  std::size_t payload_at = status_at + 1;
  if (f.has(payload_at)) {
    if (auto code = text::parse_int<std::int32_t>(f.get(text, payload_at))) {
      m.error_code = *code;
      ++payload_at;
    }
  }
  // The payload runs from its field's start to the end of the text, so any later "%" stays in it.
  if (f.has(payload_at)) m.payload = text.substr(f.span[payload_at].first);
  return m;
}

std::optional<json::Value> parse_plain_payload(std::string_view payload, json::BatchArena* batch) {
  if (payload.empty() || payload.front() == '%') return std::nullopt;
  // "{" and "[" payloads take the first value and ignore what follows, such as "%…". Any other
  // payload is cut at its first "%": "5%x" reads as 5.
  if (payload.front() == '{' || payload.front() == '[') {
    auto v = json::parse_prefix(payload, batch);
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  auto v = json::parse(payload.substr(0, payload.find('%')), batch);
  if (!v) return std::nullopt;
  return std::move(*v);
}

void InboundBatch::offer(EventRecord record) {
  if (events_.empty()) events_.reserve(64);
  pending_bytes_ += record.text_bytes;
  events_.push_back(std::move(record));
  if (events_.size() >= kMaxBatchEvents) flush();
}

bool InboundBatch::room_for_event(std::size_t text_bytes) const {
  // The batch's pending events and bytes are counted in, since the queue has not received them
  // yet.
  return shared_.event_queue.has_room(events_.size() + 1, pending_bytes_ + text_bytes);
}

bool InboundBatch::handles(const std::string& command) {
  const std::uint64_t version = shared_.handler_commands.version();
  // The cached answer is reused while the command and the set's version are both unchanged.
  if (!checked_ || version != checked_version_ || command != checked_command_) {
    checked_answer_ = shared_.handler_commands.contains(command);
    checked_command_ = command;
    checked_version_ = version;
    checked_ = true;
  }
  return checked_answer_;
}

std::optional<WaiterTable::Sender> InboundBatch::take_waiter(const std::string& command) {
  // Read before the look-up: a registration the look-up misses moves the count past it.
  const std::uint64_t registrations = shared_.waiters.registrations();
  // The same command found unawaited, with no registration since, skips the table look-up.
  if (unawaited_ && registrations == unawaited_at_ && command == unawaited_command_) return std::nullopt;
  auto waiter = shared_.waiters.take_live(command);
  unawaited_ = !waiter;
  if (unawaited_) {
    unawaited_command_ = command;
    unawaited_at_ = registrations;
  }
  return waiter;
}

void InboundBatch::flush() noexcept {
  if (messages_) shared_.counters.messages_in.fetch_add(std::exchange(messages_, 0), std::memory_order_relaxed);
  // The arena is released before the early return, so a flush made for a reply releases it even
  // when no events are pending.
  arena_.release();
  if (events_.empty()) return;
  const std::size_t queued = shared_.event_queue.offer_many(events_);
  // The batch is emptied whether or not the queue took every event.
  if (queued < events_.size()) shared_.dropped_events.fetch_add(events_.size() - queued, std::memory_order_relaxed);
  events_.clear();
  pending_bytes_ = 0;
}

void InboundBatch::dispatch(std::string_view text, const Text* owned) {
  ClientShared& shared = shared_;
  ++messages_;
  Text made;
  // Copies the text at most once, and only when a mirror keeps it and no owned Text was given.
  auto kept = [&]() -> const Text& {
    if (owned) return *owned;
    if (!made) made = make_text(std::string(text));
    return made;
  };
  if (shared.raw_enabled.load(std::memory_order_acquire)) {
    // A long text that cannot fit is dropped before it is copied for the queue.
    const bool room = text.size() < kLongText || shared.raw_queue.has_room(1, text.size());
    if (!room || !shared.raw_queue.try_push(kept())) shared.dropped_raw.fetch_add(1, std::memory_order_relaxed);
  }
  // The relay sees every message, before and regardless of the %xt% check.
  if (const auto& feed = shared.relay_feed; feed && feed->has_subscribers()) feed->publish(kept());

  auto xt = parse_xt(text);
  if (!xt) return;
  std::string command = text::ascii_lower(xt->command);

  std::optional<WaiterTable::Sender> waiter = take_waiter(command);
  bool handled = handles(command);
  // Neither a waiter nor a handler wants it, so no payload is parsed.
  if (!waiter && !handled) return;

  const auto& ok_codes = shared.settings.ok_error_codes;
  bool ok_code = std::find(ok_codes.begin(), ok_codes.end(), xt->error_code) != ok_codes.end();
  // Rejected: either the status is not 1 or the error code is not in the ok list. A waiter gets
  // RpcRejected after the pending events; a handler gets an event with no value.
  if (xt->status != 1 || !ok_code) {
    if (waiter) {
      flush();
      waiter->send(RpcRejected{xt->status, xt->error_code});
    } else {
      offer(EventRecord{std::move(command), std::nullopt, xt->status, xt->error_code, text.size()});
    }
    return;
  }

  // Only handler-bound texts are checked; a waiter's reply is parsed however long it is.
  if (!waiter && text.size() >= kLongText && !room_for_event(text.size())) {
    // Parsing it would only make what the full queue drops: a payload can be megabytes.
    shared.dropped_events.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  json::Value value = payload_value(shared, command, xt->payload, arena_);
  if (waiter) {
    // The reply's value may sit in the batch's arena: the flush seals it before it travels.
    flush();
    if (handled) {
      // A command both awaited and handled gives the waiter a copy and keeps the value for the
      // event.
      waiter->send(RpcReply(value));
      offer(EventRecord{std::move(command), std::move(value), xt->status, xt->error_code, text.size()});
    } else {
      waiter->send(RpcReply(std::move(value)));
    }
  } else {
    offer(EventRecord{std::move(command), std::move(value), xt->status, xt->error_code, text.size()});
  }
}

void dispatch_inbound(ClientShared& shared, const Text& text) {
  // The batch's destructor flushes its event, if any, when this returns.
  InboundBatch batch(shared);
  batch.dispatch(text);
}

}  // namespace quvo::client
