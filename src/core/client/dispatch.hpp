// Inbound dispatch: mirrors every received message, recognises %xt% extension messages and
// routes them to the RPC waiter that expects them and/or to the event queue. Never waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/client/records.hpp"
#include "core/client/shared.hpp"
#include "core/json/arena.hpp"
#include "core/json/value.hpp"

namespace quvo::client {

// Messages that arrived together are dispatched as one batch: their events reach the event
// queue together when the batch ends, under one lock and with at most one wake-up of a waiting
// receiver, and their payloads share one arena (passed to every parse of the batch) that the
// consumer frees in one piece instead of one per event. Anything else that leaves dispatch (an
// RPC reply) first hands on the events before it, so a reply never overtakes an event that
// arrived earlier.
class InboundBatch {
 public:
  // Events handed on at once at most: a read of a long backlog holds many thousands, and the
  // first of them should not wait for the last to be parsed.
  static constexpr std::size_t kMaxBatchEvents = 1024;

  explicit InboundBatch(ClientShared& shared) noexcept : shared_(shared) {}
  InboundBatch(const InboundBatch&) = delete;
  InboundBatch& operator=(const InboundBatch&) = delete;
  ~InboundBatch() { flush(); }

  // Called for every inbound message, in arrival order, on the session task.
  void dispatch(const Text& text) { dispatch(*text, &text); }
  // The same for a message lent as a view: a copy is made only for a mirror that keeps it.
  void dispatch(std::string_view text, const Text* owned = nullptr);
  // Hands the events so far to the queue (those that do not fit are counted as dropped).
  void flush() noexcept;

 private:
  void offer(EventRecord record);
  // Whether the event queue takes one more event of this size behind the batch's own.
  bool room_for_event(std::size_t text_bytes) const;
  bool handles(const std::string& command);
  std::optional<WaiterTable::Sender> take_waiter(const std::string& command);

  ClientShared& shared_;
  json::BatchArena arena_;
  std::vector<EventRecord> events_;
  std::size_t pending_bytes_ = 0;  // text of `events_`
  std::uint64_t messages_ = 0;     // dispatched since the last flush, counted once per batch
  // The last handler check: a flood repeats one command, and the set rarely changes.
  std::string checked_command_;
  std::uint64_t checked_version_ = 0;
  bool checked_answer_ = false;
  bool checked_ = false;
  // The last command found without an RPC waiter, and the registration count it was found at.
  std::string unawaited_command_;
  std::uint64_t unawaited_at_ = 0;
  bool unawaited_ = false;
};

// A batch of one message.
void dispatch_inbound(ClientShared& shared, const Text& text);

// The routing view of one %xt% message; every view points into the message text.
struct XtMessage {
  std::string_view command;  // as received (not yet lower-cased)
  std::int32_t status = 0;
  std::int32_t error_code = 0;
  std::optional<std::string_view> payload;  // runs to the end of the text, "%" included
};

// Recognises the two %xt% layouts (status after the command, or after a zone field first);
// nothing for any other text. Allocation-free.
std::optional<XtMessage> parse_xt(std::string_view text) noexcept;

// The value a payload stands for when no projection applies: a JSON value at the start of
// a "{" or "[" payload, else the text up to the first "%" read as one JSON value. Nothing
// when the payload is empty, starts with "%", or holds no valid JSON there.
std::optional<json::Value> parse_plain_payload(std::string_view payload, json::BatchArena* batch = nullptr);

}  // namespace quvo::client
