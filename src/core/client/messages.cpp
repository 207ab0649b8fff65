// Outgoing message texts; sizes are computed first so each text is one allocation.
#include "core/client/messages.hpp"

namespace quvo::client {
namespace {

// Counts each part's bytes plus one per part. The parts joined by '%' take one byte less, so the
// count also covers a single trailing '%'; for {"ab", "c"} it gives 5, while "ab%c" is 4.
template <class Range>
std::size_t joined_size(const Range& parts) {
  std::size_t n = 0;
  for (const auto& p : parts) n += std::string_view(p).size() + 1;
  return n;
}

// Puts '%' only between parts, never before the first or after the last; an empty range appends
// nothing.
template <class Range>
void append_joined(std::string& out, const Range& parts) {
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out.push_back('%');
    out.append(std::string_view(p));
    first = false;
  }
}

template <class Range>
std::string parts_text(const Range& parts) {
  std::string out;
  // The two spare bytes are for the leading and trailing '%': {"ab", "c"} reserves 7 for "%ab%c%"
  // (6 bytes), and no parts reserve exactly 2 for "%%".
  out.reserve(joined_size(parts) + 2);
  out.push_back('%');
  append_joined(out, parts);
  out.push_back('%');
  return out;
}

template <class Range>
std::string raw_text(std::string_view header, std::string_view command, const Range& data) {
  std::string out;
  // The 6 covers "%xt%" and the '%' after the header and after the command; joined_size already
  // counts the '%' that ends the data.
  out.reserve(6 + header.size() + command.size() + joined_size(data) + 1);
  out.append("%xt%").append(header).push_back('%');
  out.append(command).push_back('%');
  // With an empty range nothing follows the command's '%', so there is no empty field and no "%%"
  // at the end.
  if (std::begin(data) != std::end(data)) {
    append_joined(out, data);
    out.push_back('%');
  }
  return out;
}

}  // namespace

std::string format_parts(std::span<const std::string> parts) { return parts_text(parts); }
std::string format_parts(std::initializer_list<std::string_view> parts) { return parts_text(parts); }

std::string format_raw_message(std::string_view server_header, std::string_view command,
                               std::span<const std::string> data) {
  return raw_text(server_header, command, data);
}
std::string format_raw_message(std::string_view server_header, std::string_view command,
                               std::initializer_list<std::string_view> data) {
  return raw_text(server_header, command, data);
}

std::string format_json_message(std::string_view server_header, std::string_view command,
                                std::string_view json_text) {
  std::string out;
  out.reserve(10 + server_header.size() + command.size() + json_text.size());
  out.append("%xt%").append(server_header).push_back('%');
  out.append(command).append("%1%").append(json_text).push_back('%');
  return out;
}

std::string format_xml_message(std::string_view t, std::string_view action, std::string_view r,
                               std::string_view data) {
  std::string out;
  out.reserve(48 + t.size() + action.size() + r.size() + data.size());
  out.append("<msg t='").append(t).append("'><body action='").append(action);
  out.append("' r='").append(r).append("'>").append(data).append("</body></msg>");
  return out;
}

}  // namespace quvo::client
