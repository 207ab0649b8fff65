// Inbound dispatch: mirrors every received message, recognises %xt% extension messages and
// routes them to the RPC waiter that expects them and/or to the event queue. Never waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/client/records.hpp"
#include "core/client/shared.hpp"
#include "core/json/value.hpp"

namespace quvo::client {

// Called by the session loop for every inbound message, in arrival order, on the session task.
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
std::optional<json::Value> parse_plain_payload(std::string_view payload);

}  // namespace quvo::client
