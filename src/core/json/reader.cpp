// Reading JSON text into Values on top of simdjson's DOM parser: whole texts, prefixes of
// payloads that carry a field terminator after the value, and pruned builds for projections.
#include "core/json/reader.hpp"

#include <simdjson.h>

#include <cstring>

#include "core/json/detail/pruned.hpp"

namespace quvo::json {
namespace {

namespace dom = simdjson::dom;

// A parser kept per thread reuses its buffers; one that grew for an unusually large text is
// dropped afterwards.
constexpr std::size_t kInitialCapacity = 64 * 1024;
constexpr std::size_t kKeepCapacity = 16 * 1024 * 1024;

const char* describe(simdjson::error_code e) noexcept {
  switch (e) {
    case simdjson::EMPTY: return "empty input";
    case simdjson::DEPTH_ERROR: return "nesting too deep";
    case simdjson::STRING_ERROR: return "invalid string";
    case simdjson::UNCLOSED_STRING: return "unclosed string";
    case simdjson::UNESCAPED_CHARS: return "unescaped control character in string";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR: return "invalid literal";
    case simdjson::NUMBER_ERROR: return "invalid number";
    case simdjson::NUMBER_OUT_OF_RANGE: return "number out of range";
    case simdjson::UTF8_ERROR: return "invalid UTF-8";
    case simdjson::CAPACITY: return "document too large";
    case simdjson::MEMALLOC: return "out of memory";
    case simdjson::TRAILING_CONTENT: return "trailing content";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT: return "unexpected end of input";
    default: return "syntax error";
  }
}

constexpr const char* kTooDeep = "nesting too deep";
constexpr const char* kUnclosed = "unexpected end of input";
constexpr const char* kTrailing = "trailing content";

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_ws(std::string_view text, std::size_t i) noexcept {
  while (i < text.size() && is_ws(text[i])) ++i;
  return i;
}

bool is_token_char(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '+' || c == '.';
}

// Where the value starting at text[start] (not whitespace) ends, found without building or
// recursing: a string-aware bracket count for containers, the closing quote for strings, the
// run of number and literal characters otherwise. The value itself is checked by the parser;
// this only decides how much text it gets. An end is exact for every valid value, so if the
// text up to it does not parse, no prefix of the text is a value.
struct ValueEnd {
  std::size_t end = 0;
  const char* error = nullptr;  // kTooDeep or kUnclosed
};

std::size_t skip_string(std::string_view text, std::size_t i) noexcept {
  // i is just past the opening quote; returns just past the closing one, or npos.
  const char* p = text.data();
  const std::size_t n = text.size();
  while (i < n) {
    const void* q = std::memchr(p + i, '"', n - i);
    if (!q) return std::string_view::npos;
    std::size_t at = static_cast<const char*>(q) - p;
    // A quote is escaped when an odd number of backslashes runs up to it.
    std::size_t backslashes = 0;
    while (at - backslashes > i && p[at - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at + 1;
    i = at + 1;
  }
  return std::string_view::npos;
}

ValueEnd find_value_end(std::string_view text, std::size_t start) noexcept {
  const char c = text[start];
  if (c == '"') {
    std::size_t e = skip_string(text, start + 1);
    if (e == std::string_view::npos) return {0, kUnclosed};
    return {e, nullptr};
  }
  if (c != '{' && c != '[') {
    std::size_t i = start;
    while (i < text.size() && is_token_char(text[i])) ++i;
    return {i == start ? start + 1 : i, nullptr};  // a stray byte: let the parser describe it
  }
  std::size_t depth = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        i = skip_string(text, i + 1);
        if (i == std::string_view::npos) return {0, kUnclosed};
        --i;
        break;
      case '{':
      case '[':
        if (++depth > kMaxDepth) return {0, kTooDeep};
        break;
      case '}':
      case ']':
        if (--depth == 0) return {i + 1, nullptr};
        break;
      default:
        break;
    }
  }
  return {0, kUnclosed};
}

// Containers of one document come from one arena (see arena.hpp) of the size the caller
// expects the tree to take.
class Builder {
 public:
  Builder(std::size_t expected_bytes, BatchArena* batch) : arena_(expected_bytes, batch) {}

  // Exactly what build() takes from the arena for `e`, so a queued document holds no slack.
  static std::size_t tree_bytes(dom::element e) {
    std::size_t n = 0;
    switch (e.type()) {
      case dom::element_type::ARRAY: {
        dom::array a = e.get_array().value_unsafe();  // named: see build_pruned
        for (dom::element x : a) n += sizeof(Value) + tree_bytes(x);
        return n;
      }
      case dom::element_type::OBJECT: {
        dom::object o = e.get_object().value_unsafe();
        for (dom::key_value_pair kv : o) n += sizeof(Member) + tree_bytes(kv.value);
        return n;
      }
      default:
        return 0;
    }
  }

  // Values made where they are constructed: a container's element or member emplaced from one
  // is initialised by the conversion's result itself, not built aside, moved in and destroyed,
  // which costs two visits of the variant per value.
  struct Built {
    Builder& builder;
    dom::element e;
    operator Value() const { return builder.build(e); }
  };
  struct Pruned {
    Builder& builder;
    dom::element e;
    const detail::KeyTree& tree;
    const void* node;
    operator Value() const { return builder.build_pruned(e, tree, node); }
  };

  Value build(dom::element e) {
    switch (e.type()) {
      case dom::element_type::ARRAY: {
        dom::array a = e.get_array().value_unsafe();
        Array out(arena_.alloc<Value>());
        out.reserve(a.size());
        for (dom::element x : a) out.emplace_back(Built{*this, x});
        return Value(std::move(out));
      }
      case dom::element_type::OBJECT: {
        dom::object o = e.get_object().value_unsafe();
        Members members(arena_.alloc<Member>());
        if (o.size() <= kSmallObject) return Value(build_small_object(o, std::move(members)));
        members.reserve(o.size());
        for (dom::key_value_pair kv : o)
          members.emplace_back(std::string(kv.key), Built{*this, kv.value});
        return Value(Object::from_members(std::move(members)));
      }
      case dom::element_type::INT64: return Value(e.get_int64().value_unsafe());
      case dom::element_type::UINT64: return Value(e.get_uint64().value_unsafe());
      case dom::element_type::DOUBLE: return Value(e.get_double().value_unsafe());
      case dom::element_type::STRING: return Value(std::string(e.get_string().value_unsafe()));
      case dom::element_type::BOOL: return Value(e.get_bool().value_unsafe());
      case dom::element_type::NULL_VALUE: return Value();
    }
    return Value();
  }

  // Most objects are small: their (key, element) pairs are put in key order first, so each
  // member is built in its place instead of being moved about by the sort. The result is what
  // Object::from_members makes of the same members: stable order, the last duplicate kept.
  static constexpr std::size_t kSmallObject = 16;
  Object build_small_object(dom::object o, Members members) {
    struct Pair {
      std::string_view key;
      dom::element value;
    };
    Pair pairs[kSmallObject];
    std::size_t n = 0;
    for (dom::key_value_pair kv : o) {
      std::size_t j = n++;
      for (; j > 0 && key_before(kv.key, pairs[j - 1].key); --j) pairs[j] = pairs[j - 1];
      pairs[j] = Pair{kv.key, kv.value};
    }
    members.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 < n && same_key(pairs[i].key, pairs[i + 1].key)) continue;  // a later one replaces it
      members.emplace_back(std::string(pairs[i].key), Built{*this, pairs[i].value});
    }
    return Object::from_ordered_members(std::move(members));
  }

  Value build_pruned(dom::element e, const detail::KeyTree& tree, const void* node) {
    if (tree.whole(node)) return build(e);
    switch (e.type()) {
      case dom::element_type::ARRAY: {
        dom::array a = e.get_array().value_unsafe();
        Array out(arena_.alloc<Value>());
        out.reserve(a.size());
        for (dom::element x : a) out.emplace_back(Pruned{*this, x, tree, node});
        return Value(std::move(out));
      }
      case dom::element_type::OBJECT: {
        // Named, not iterated as a temporary: value_unsafe() returns into the result object.
        dom::object o = e.get_object().value_unsafe();
        Members members(arena_.alloc<Member>());
        for (dom::key_value_pair kv : o) {
          if (const void* child = tree.child(node, kv.key))
            members.emplace_back(std::string(kv.key), Pruned{*this, kv.value, tree, child});
        }
        return Value(Object::from_members(std::move(members)));
      }
      default:
        return build(e);
    }
  }

 private:
  ArenaScope arena_;
};

// The first block a document's arena needs: exactly its tree, unless it joins a shared arena
// that is already made.
std::size_t first_block_for(dom::element e, const BatchArena* batch) {
  return batch && batch->started() ? 0 : Builder::tree_bytes(e);
}

// simdjson leaves an innermost empty container out of its depth count, so its limit cannot be
// made exact by itself. With its limit at kMaxDepth it accepts only documents within ours and
// refuses exactly those whose deepest non-empty container is at kMaxDepth; the bracket scan
// settles those, and a one-off parser one level more lenient reads them.
simdjson::error_code parse_dom(dom::parser& parser, std::size_t depth, std::string_view text,
                               dom::element& root) {
  if (parser.max_depth() != depth || parser.capacity() == 0) {
    if (auto err = parser.allocate(std::max(kInitialCapacity, text.size()), depth)) return err;
  }
  return parser.parse(text.data(), text.size(), true).get(root);
}

dom::parser& thread_parser() {
  thread_local dom::parser parser;
  return parser;
}

// Parses exactly `text`: one value, whitespace around it allowed.
template <class Convert>
Result<Value> parse_exact(std::string_view text, Convert& convert) {
  dom::parser& parser = thread_parser();
  struct Shrink {
    dom::parser& parser;
    bool grew;
    ~Shrink() {
      if (grew) parser = dom::parser{};
    }
  } shrink{parser, text.size() > kKeepCapacity};
  dom::element root;
  auto err = parse_dom(parser, kMaxDepth, text, root);
  if (!err) return convert(root);
  if (err == simdjson::DEPTH_ERROR && find_value_end(text, skip_ws(text, 0)).error != kTooDeep) {
    dom::parser lenient;
    err = parse_dom(lenient, kMaxDepth + 1, text, root);
    if (!err) return convert(root);
  }
  return fail(ErrorKind::InvalidJson, std::string(describe(err)));
}

// Finds and parses the first value of `text`, converting the parsed root with `convert`.
template <class Convert>
Result<Value> parse_first(std::string_view text, Convert&& convert) {
  const std::size_t start = skip_ws(text, 0);
  if (start == text.size()) return fail(ErrorKind::InvalidJson, std::string(describe(simdjson::EMPTY)));

  // Payloads almost always end with their value's closing bracket followed by a few bytes, so
  // first try the text up to the last bracket of the right kind: if that parses, it is the
  // first value (a valid value ends exactly where its brackets balance). Only when it does not
  // is the exact end found by scanning.
  std::size_t guess = 0;
  const char open = text[start];
  if (open == '{' || open == '[') {
    const void* last = memrchr(text.data() + start, open == '{' ? '}' : ']', text.size() - start);
    if (last) guess = static_cast<const char*>(last) - text.data() + 1;
  }
  if (guess != 0) {
    auto first = parse_exact(text.substr(0, guess), convert);
    if (first) return first;
    ValueEnd end = find_value_end(text, start);
    if (end.error) return fail(ErrorKind::InvalidJson, std::string(end.error));
    if (end.end == guess) return first;
    return parse_exact(text.substr(0, end.end), convert);
  }
  ValueEnd end = find_value_end(text, start);
  if (end.error) return fail(ErrorKind::InvalidJson, std::string(end.error));
  return parse_exact(text.substr(0, end.end), convert);
}

}  // namespace

Result<Value> parse(std::string_view text, BatchArena* batch) {
  auto convert = [&](dom::element e) { return Builder(first_block_for(e, batch), batch).build(e); };
  auto whole = parse_exact(text, convert);
  if (whole) return whole;
  // Say "trailing content" when a valid value is followed by more than whitespace; the
  // parser itself only reports a structure error there.
  const std::size_t start = skip_ws(text, 0);
  if (start < text.size()) {
    ValueEnd end = find_value_end(text, start);
    if (!end.error && skip_ws(text, end.end) < text.size() &&
        parse_exact(text.substr(0, end.end), convert))
      return fail(ErrorKind::InvalidJson, std::string(kTrailing));
  }
  return whole;
}

Result<Value> parse_prefix(std::string_view text, BatchArena* batch) {
  return parse_first(text, [&](dom::element e) { return Builder(first_block_for(e, batch), batch).build(e); });
}

namespace detail {

Result<Value> parse_prefix_pruned(std::string_view text, const KeyTree& tree, const void* root,
                                  BatchArena* batch) {
  // A projection keeps a small part: the arena starts small and grows if more is kept.
  return parse_first(text, [&](dom::element e) {
    return Builder(batch && batch->started() ? 0 : text.size() / 16, batch).build_pruned(e, tree, root);
  });
}

}  // namespace detail
}  // namespace quvo::json
