// One message text as it leaves the codecs and travels through dispatch, the queues and the local
// endpoint: immutable and shared, never copied.
#pragma once

#include <memory>
#include <string>

namespace quvo::codec {

using Message = std::shared_ptr<const std::string>;

inline Message make_message(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

}  // namespace quvo::codec
