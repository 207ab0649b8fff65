// The texts of outgoing messages: %-delimited lists, %xt% extension messages (text fields or
// a JSON payload) and XML system messages. Fields are inserted as given, without escaping.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace quvo::client {

// "%a%b%c%"; no parts gives "%%".
std::string format_parts(std::span<const std::string> parts);
std::string format_parts(std::initializer_list<std::string_view> parts);

// "%xt%{header}%{command}%{data joined by %}%", or "%xt%{header}%{command}%" without data.
std::string format_raw_message(std::string_view server_header, std::string_view command,
                               std::span<const std::string> data);
std::string format_raw_message(std::string_view server_header, std::string_view command,
                               std::initializer_list<std::string_view> data);

// "%xt%{header}%{command}%1%{json_text}%".
std::string format_json_message(std::string_view server_header, std::string_view command,
                                std::string_view json_text);

// "<msg t='{t}'><body action='{action}' r='{r}'>{data}</body></msg>".
std::string format_xml_message(std::string_view t, std::string_view action, std::string_view r,
                               std::string_view data);

}  // namespace quvo::client
