// One message text as it travels from the transport through dispatch, the queues and the local
// proxy: immutable and shared, never copied.
#pragma once

#include <memory>
#include <string>

namespace quvo::transport {

using Message = std::shared_ptr<const std::string>;

inline Message make_message(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

}  // namespace quvo::transport
