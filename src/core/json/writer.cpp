// The compact, canonical JSON writer: the one text form of a Value used on the wire and in
// query text views.
#include "core/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quvo::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class Int>
void write_integer(Int v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_scalar(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Uint: write_integer(v.as_uint(), out); break;
    case Value::Kind::Int: write_integer(v.as_int(), out); break;
    case Value::Kind::Float:
      if (std::isfinite(v.as_float()))
        write_double(v.as_float(), out);
      else
        out += "null";
      break;
    case Value::Kind::String: write_string(v.as_string(), out); break;
    default: break;
  }
}

// True when any of the eight bytes in `w` is below 0x20, a quote or a backslash.
bool needs_escape(std::uint64_t w) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Most text needs no escape at all: step over clean words eight bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (needs_escape(w)) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\t': out += 't'; break;
      case '\n': out += 'n'; break;
      case '\f': out += 'f'; break;
      case '\r': out += 'r'; break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void write_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // The shortest round-trip digits come from to_chars in scientific form ("1.5e-06"); they
  // are then laid out positionally or with a bare exponent.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  std::size_t n = 0;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp);

  const double a = std::fabs(d);
  if (a >= 1e-5 && a < 1e16) {
    if (exp >= 0) {
      const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      if (n <= int_len) {
        out.append(digits, n);
        out.append(int_len - n, '0');
        out += ".0";
      } else {
        out.append(digits, int_len);
        out += '.';
        out.append(digits + int_len, n - int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, n - 1);
  }
  out += 'e';
  write_integer(exp, out);
}

void write(const Value& root, std::string& out) {
  // Iterative, so a deeply nested value built elsewhere cannot exhaust the stack here.
  struct Frame {
    const Value* container;
    std::size_t next;  // index of the element or member written next
  };
  std::vector<Frame> stack;
  const Value* cur = &root;
  for (;;) {
    if (cur->is_array() && !cur->as_array().empty()) {
      out += '[';
      stack.push_back({cur, 1});
      cur = &cur->as_array().front();
      continue;
    }
    if (cur->is_object() && !cur->as_object().empty()) {
      const Member& m = cur->as_object().members().front();
      out += '{';
      write_string(m.first, out);
      out += ':';
      stack.push_back({cur, 1});
      cur = &m.second;
      continue;
    }
    if (cur->is_array())
      out += "[]";
    else if (cur->is_object())
      out += "{}";
    else
      write_scalar(*cur, out);

    // The value is complete: close finished containers and move to the next sibling.
    for (;;) {
      if (stack.empty()) return;
      Frame& f = stack.back();
      if (f.container->is_array()) {
        const Array& a = f.container->as_array();
        if (f.next < a.size()) {
          out += ',';
          cur = &a[f.next++];
          break;
        }
        out += ']';
      } else {
        const auto& members = f.container->as_object().members();
        if (f.next < members.size()) {
          const Member& m = members[f.next++];
          out += ',';
          write_string(m.first, out);
          out += ':';
          cur = &m.second;
          break;
        }
        out += '}';
      }
      stack.pop_back();
    }
  }
}

std::string to_text(const Value& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace quvo::json
