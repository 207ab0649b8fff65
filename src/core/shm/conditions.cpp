// Parsing and evaluation of where_clause conditions.
#include "core/shm/conditions.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/shm/budget.hpp"
#include "core/shm/values.hpp"
#include "core/text/ascii.hpp"
#include "core/text/lower.hpp"
#include "core/text/numbers.hpp"

namespace quvo::shm {

using text::append_lower;
using text::ascii_lower;
using text::is_ascii;

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<std::int64_t> exact_integer(const json::Value& v) {
  if (v.kind() == json::Value::Kind::Int) return v.as_int();
  if (v.kind() == json::Value::Kind::Uint && v.as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.as_uint());
  return std::nullopt;
}

Operator make_operator(std::string_view key, const json::Value& operand) {
  Operator op;
  if (key == "$eq" || key == "$ne") {
    op.kind = key == "$eq" ? OpKind::Eq : OpKind::Ne;
    op.value = operand;
    op.integer = exact_integer(operand);
  } else if (key == "$in") {
    if (!operand.is_array()) return op;
    op.kind = OpKind::In;
    op.list.assign(operand.as_array().begin(), operand.as_array().end());
    op.list_texts.reserve(op.list.size());
    for (const auto& e : op.list) op.list_texts.push_back(operand_text(e));
  } else if (key == "$gt" || key == "$gte" || key == "$lt" || key == "$lte") {
    if (operand.is_number()) {
      op.number = operand.to_double();
    } else if (operand.is_bool()) {
      op.number = operand.as_bool() ? 1.0 : 0.0;
    } else if (operand.is_string()) {
      auto parsed = text::parse_float(operand.as_string());  // exactly as written, no trimming
      if (!parsed) return op;
      op.number = *parsed;
    } else {
      return op;
    }
    op.kind = key == "$gt" ? OpKind::Gt : key == "$gte" ? OpKind::Gte
            : key == "$lt" ? OpKind::Lt : OpKind::Lte;
  } else if (key == "$contains" || key == "$startswith" || key == "$endswith") {
    op.kind = key == "$contains" ? OpKind::Contains
            : key == "$startswith" ? OpKind::StartsWith : OpKind::EndsWith;
    op.text = text::to_lower(operand_text(operand));
  }
  return op;  // any other key stays Invalid
}

// `needle` is already lower-cased; `text` is ASCII in any letter case.
bool ascii_equal_at(std::string_view text, std::size_t at, std::string_view needle) {
  for (std::size_t i = 0; i < needle.size(); ++i)
    if (ascii_lower(text[at + i]) != needle[i]) return false;
  return true;
}

bool ascii_text_match(OpKind kind, std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  if (kind == OpKind::StartsWith) return ascii_equal_at(text, 0, needle);
  if (kind == OpKind::EndsWith) return ascii_equal_at(text, text.size() - needle.size(), needle);
  const char first = needle[0];
  const char first_upper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 32) : first;
  for (std::size_t at = 0; at + needle.size() <= text.size(); ++at) {
    const char c = text[at];
    if ((c == first || c == first_upper) && ascii_equal_at(text, at, needle)) return true;
  }
  return false;
}

}  // namespace

WhereClause build_where_clause(json::Object object) {
  WhereClause where;
  where.conditions.reserve(object.size());
  for (const auto& [field, value] : object) {
    FieldCondition cond;
    cond.field = field;
    if (value.is_object()) {
      for (const auto& [key, operand] : value.as_object())
        cond.operators.push_back(make_operator(key, operand));
    } else {
      Operator eq;
      eq.kind = OpKind::Eq;
      eq.value = value;
      eq.integer = exact_integer(value);
      cond.operators.push_back(std::move(eq));
    }
    where.conditions.push_back(std::move(cond));
  }
  where.object = std::move(object);
  return where;
}

Result<WhereClause> parse_where_clause(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && json_space(text[i])) ++i;
  if (i == text.size()) return fail(ErrorKind::InvalidWhereClause, "EOF while parsing a value");
  if (text[i] != '{') return fail(ErrorKind::InvalidWhereClause, "expected a JSON object");
  auto parsed = json::parse(text);
  if (!parsed) return fail(ErrorKind::InvalidWhereClause, std::move(parsed).error().detail);
  if (!parsed->is_object())  // cannot happen after the '{' check; kept for safety
    return fail(ErrorKind::InvalidWhereClause, "expected a JSON object");
  return build_where_clause(std::move(parsed->as_object()));
}

namespace {

// Layouts a matcher keeps: enough for the few a collection mixes (optional fields present or
// not), few enough that trying them all costs little when a record has keys of its own.
constexpr std::size_t kLayouts = 4;
// Maps with more keys are recognised by their key vector alone: their key positions are not
// copied.
constexpr std::size_t kMaxLayoutKeys = 1024;

}  // namespace

ConditionMatcher::ConditionMatcher(std::vector<const FieldCondition*> conditions, Budget* budget)
    : conditions_(std::move(conditions)), budget_(budget) {
  layouts_.reserve(kLayouts);
}

namespace {

// Whether every slot of a key vector of `Offset`-wide slots (1, 2 or 4 bytes) at `keys_pos`
// names its key string: offset + based[i] == keys_pos, modulo 2^32. The caller has made sure
// that no key string lies beyond its slot, and positions are below 2^32, so a match modulo 2^32
// is a match. The loop has no early exit and no per-slot position, so it vectorizes.
template <class Offset>
bool names_same_key_strings(const flex::Bytes& b, std::size_t keys_pos, const std::uint32_t* based,
                            std::size_t n) {
  const std::uint8_t* slots = b.data + keys_pos;
  const auto vector = static_cast<std::uint32_t>(keys_pos);
  std::uint32_t differ = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Offset offset;
    std::memcpy(&offset, slots + i * sizeof(Offset), sizeof(Offset));
    differ |= (offset + based[i]) ^ vector;
  }
  return differ == 0;
}

#if defined(__SSE2__)
// The usual case (a buffer past 64 KiB has 4-byte key slots), four slots at a time; the last
// four overlap the others when the count is not a multiple of four.
template <>
bool names_same_key_strings<std::uint32_t>(const flex::Bytes& b, std::size_t keys_pos, const std::uint32_t* based,
                                           std::size_t n) {
  const std::uint8_t* slots = b.data + keys_pos;
  const auto vector = static_cast<std::uint32_t>(keys_pos);
  if (n < 4) {
    std::uint32_t differ = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t offset;
      std::memcpy(&offset, slots + 4 * i, 4);
      differ |= (offset + based[i]) ^ vector;
    }
    return differ == 0;
  }
  const __m128i expected = _mm_set1_epi32(static_cast<int>(vector));
  auto differs = [&](std::size_t i) {
    const __m128i offsets = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slots + 4 * i));
    const __m128i bases = _mm_loadu_si128(reinterpret_cast<const __m128i*>(based + i));
    return _mm_xor_si128(_mm_add_epi32(offsets, bases), expected);
  };
  __m128i differ = differs(n - 4);
  for (std::size_t i = 0; i + 4 < n; i += 4) differ = _mm_or_si128(differ, differs(i));
  return _mm_movemask_epi8(_mm_cmpeq_epi32(differ, _mm_setzero_si128())) == 0xFFFF;
}
#endif

}  // namespace

bool ConditionMatcher::same_keys(const flex::Bytes& b, const flex::MapView& map, Layout& layout) {
  const std::size_t n = map.values.count;
  if (n != layout.count) return false;
  if (map.keys_pos == layout.keys_pos && map.keys_width == layout.keys_width) return true;
  if (layout.key_pos.size() != n) return false;  // a wide map: known by its key vector only
  // Each key slot must name the same key string, or (keys not shared) one with the same bytes.
  // Hostile records can give every record a key vector of its own over the same bytes, so the
  // comparing is charged to the budget. The key slots are inside the buffer (read_map_header).
  const unsigned width = map.keys_width;
  if (budget_ && !budget_->take_text(n * width)) return false;
  if (width != layout.based_width && width < 8) {
    layout.based.resize(n);
    layout.lowest = 0;
    for (std::size_t i = 0; i < n; ++i) {
      layout.based[i] = layout.key_pos[i] - static_cast<std::uint32_t>(i * width);
      layout.lowest = std::max(layout.lowest, static_cast<std::int64_t>(layout.key_pos[i]) -
                                                  static_cast<std::int64_t>(i * width));
    }
    layout.based_width = static_cast<std::uint8_t>(width);
  }
  if (width < 8 && static_cast<std::int64_t>(map.keys_pos) >= layout.lowest) {
    const std::uint32_t* based = layout.based.data();
    switch (width) {
      case 1: if (names_same_key_strings<std::uint8_t>(b, map.keys_pos, based, n)) return true; break;
      case 2: if (names_same_key_strings<std::uint16_t>(b, map.keys_pos, based, n)) return true; break;
      default: if (names_same_key_strings<std::uint32_t>(b, map.keys_pos, based, n)) return true; break;
    }
  }
  // Key by key: the same string, or the same bytes elsewhere.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t slot = map.keys_pos + i * width;
    std::uint64_t offset = 0;
    (void)b.read_uint(slot, width, offset);
    if (offset > slot) return false;
    const std::size_t at = slot - static_cast<std::size_t>(offset);
    const std::size_t known = layout.key_pos[i];
    if (at == known) continue;
    const std::size_t len = std::size_t{layout.key_len[i]} + 1;  // with its NUL, so a longer key differs
    if (len > b.size - at || (budget_ && !budget_->take_text(len)) ||
        std::memcmp(b.data + at, b.data + known, len) != 0)
      return false;
  }
  return true;
}

const ConditionMatcher::Layout* ConditionMatcher::learn(const flex::Bytes& b, const flex::Ref& record) {
  // The full checks, once per layout: the keys vector is as long as the values, each key ends
  // inside the buffer, and each condition's key is found (or not) by binary search.
  auto map = flex::read_map(b, record);
  if (!map) return nullptr;
  if (layouts_.size() < kLayouts) {
    replace_ = layouts_.size();
    layouts_.emplace_back();
  }
  const std::size_t slot = replace_;
  replace_ = (replace_ + 1) % kLayouts;
  Layout& layout = layouts_[slot];
  layout.count = SIZE_MAX;  // holds no layout until learned whole
  layout.key_pos.clear();
  layout.key_len.clear();
  layout.based_width = 0;
  const std::size_t n = map->values.count;
  if (n <= kMaxLayoutKeys && b.size <= UINT32_MAX) {
    if (budget_ && !budget_->take_text(n * map->keys_width)) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
      auto pos = flex::map_key_pos(b, *map, i);
      if (!pos) return nullptr;
      auto key = flex::key_at(b, *pos);
      // The search for the NUL read the rest of the buffer when there was none.
      if (budget_ && !budget_->take_text(key ? key->size() : b.size - *pos)) return nullptr;
      if (!key) return nullptr;
      layout.key_pos.push_back(static_cast<std::uint32_t>(*pos));
      layout.key_len.push_back(static_cast<std::uint32_t>(key->size()));
    }
  }
  layout.index.resize(conditions_.size());
  for (std::size_t c = 0; c < conditions_.size(); ++c) {
    auto idx = flex::find_key(b, *map, conditions_[c]->field);
    if (!idx) return nullptr;
    layout.index[c] = *idx;
  }
  layout.keys_pos = map->keys_pos;
  layout.keys_width = map->keys_width;
  layout.count = n;
  last_ = slot;
  return &layout;
}

const ConditionMatcher::Layout* ConditionMatcher::layout_of(const flex::Bytes& b, const flex::Ref& record,
                                                            const flex::MapView& map) {
  if (last_ < layouts_.size() && same_keys(b, map, layouts_[last_])) return &layouts_[last_];
  for (std::size_t i = 0; i < layouts_.size(); ++i) {
    if (i != last_ && same_keys(b, map, layouts_[i])) {
      last_ = i;
      return &layouts_[i];
    }
  }
  return learn(b, record);
}

std::string_view ConditionMatcher::lowered_text(const flex::Bytes& b, const flex::Ref& value) {
  lowered_.clear();
  std::string_view text;
  if (value.type == flex::Type::String) {
    auto s = flex::read_string(b, value);
    if (!s || (budget_ && !budget_->take_text(s->size()))) return lowered_;
    text = *s;
  } else {
    scratch_.clear();
    append_text(b, value, scratch_, budget_);
    text = scratch_;
  }
  if (is_ascii(text)) {
    lowered_.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) lowered_[i] = ascii_lower(text[i]);
  } else {
    append_lower(text, lowered_);
  }
  return lowered_;
}

// The hot path of a scan: the layout recognised last, by its key vector or (a key vector per
// record, key strings shared, 4-byte slots: a stock builder's records past the first 64 KiB)
// by the key strings its slots name. Anything else goes to layout_of().
[[gnu::always_inline]] inline const ConditionMatcher::Layout* ConditionMatcher::recognised(const flex::Bytes& b,
                                                                                         const flex::MapView& map) {
  if (last_ >= layouts_.size()) return nullptr;
  const Layout& layout = layouts_[last_];
  const std::size_t n = map.values.count;
  if (n != layout.count) return nullptr;
  if (map.keys_pos == layout.keys_pos && map.keys_width == layout.keys_width) return &layout;
  if (map.keys_width != 4 || layout.based_width != 4 || static_cast<std::int64_t>(map.keys_pos) < layout.lowest)
    return nullptr;
  if (budget_ && !budget_->take_text(4 * n)) return nullptr;
  return names_same_key_strings<std::uint32_t>(b, map.keys_pos, layout.based.data(), n) ? &layout : nullptr;
}

// matches(), with the common operands compared in place: an integer against an inline integer,
// a string against a string.
[[gnu::always_inline]] inline bool ConditionMatcher::equals(const Operator& op, const flex::Bytes& b,
                                                            const flex::Ref& value) {
  if (op.integer) {
    if (value.type == flex::Type::Int) {
      auto v = flex::read_int(b, value);
      return v && *v == *op.integer;
    }
    if (value.type == flex::Type::Uint) {
      auto v = flex::read_uint(b, value);
      return v && *op.integer >= 0 && *v == static_cast<std::uint64_t>(*op.integer);
    }
  } else if (op.value.is_string()) {
    if (value.type != flex::Type::String) return false;
    auto s = flex::read_string(b, value);
    return s && *s == op.value.as_string();
  }
  return matches(b, value, op.value, budget_);
}

bool ConditionMatcher::apply(const Operator& op, const flex::Bytes& b, const flex::Ref& value) {
  switch (op.kind) {
    case OpKind::Eq: return equals(op, b, value);
    case OpKind::Ne: return !equals(op, b, value);
    case OpKind::In: {
      bool have_text = false;
      for (std::size_t i = 0; i < op.list.size(); ++i) {
        if (matches(b, value, op.list[i], budget_)) return true;
        if (!have_text) {
          scratch_.clear();
          append_text(b, value, scratch_, budget_);
          have_text = true;
        }
        if (scratch_ == op.list_texts[i]) return true;
      }
      return false;
    }
    case OpKind::Gt:
    case OpKind::Gte:
    case OpKind::Lt:
    case OpKind::Lte: {
      if (value.type == flex::Type::String && budget_) {
        auto s = flex::read_string(b, value);
        if (s && !budget_->take_text(s->size())) return false;
      }
      auto n = as_number(b, value);
      if (!n) return false;
      switch (op.kind) {  // NaN on either side compares false
        case OpKind::Gt: return *n > op.number;
        case OpKind::Gte: return *n >= op.number;
        case OpKind::Lt: return *n < op.number;
        default: return *n <= op.number;
      }
    }
    case OpKind::Contains:
    case OpKind::StartsWith:
    case OpKind::EndsWith: {
      if (op.text.empty()) return true;
      if (value.type == flex::Type::String) {
        // ASCII text lower-cases byte by byte, so it is compared in place, without a copy.
        auto s = flex::read_string(b, value);
        if (s && budget_ && !budget_->take_text(s->size())) return false;
        if (s && is_ascii(*s)) return ascii_text_match(op.kind, *s, op.text);
      }
      const std::string_view text = lowered_text(b, value);
      if (op.kind == OpKind::Contains) return text.find(op.text) != std::string_view::npos;
      if (op.kind == OpKind::StartsWith) return text.starts_with(op.text);
      return text.ends_with(op.text);
    }
    case OpKind::Invalid: return false;
  }
  return false;
}

[[gnu::always_inline]] inline bool ConditionMatcher::holds_record(const flex::Bytes& b, flex::Ref record) {
  if (conditions_.empty()) return true;
  auto map = flex::read_map_header(b, record);
  if (!map) return false;
  const Layout* layout = recognised(b, *map);
  if (layout == nullptr && (layout = layout_of(b, record, *map)) == nullptr) return false;
  for (std::size_t c = 0; c < conditions_.size(); ++c) {
    const std::size_t idx = layout->index[c];
    if (idx >= map->values.count) {  // the field is missing: only $ne holds
      for (const Operator& op : conditions_[c]->operators)
        if (op.kind != OpKind::Ne) return false;
      continue;
    }
    auto value = flex::element(b, map->values, idx);
    if (!value) return false;
    for (const Operator& op : conditions_[c]->operators)
      if (!(op.kind == OpKind::Eq ? equals(op, b, *value) : apply(op, b, *value))) return false;
  }
  return true;
}

bool ConditionMatcher::holds(const flex::Bytes& b, const flex::Ref& record) { return holds_record(b, record); }

bool ConditionMatcher::holds_row(const flex::Bytes& b, const flex::VectorView& rows, std::size_t i) {
  return holds_record(b, flex::element_or_null(b, rows, i));
}

}  // namespace quvo::shm
