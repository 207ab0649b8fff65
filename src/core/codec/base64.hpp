// Base64 (the standard alphabet, padded) for the few header values that need it: the WebSocket
// key and accept value, a proxy's Basic credentials.
#pragma once

#include <string>
#include <string_view>

namespace quvo::codec {

std::string base64(std::string_view bytes);

}  // namespace quvo::codec
