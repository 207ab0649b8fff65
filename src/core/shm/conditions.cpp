// Parsing and evaluation of where_clause conditions.
#include "core/shm/conditions.hpp"

#include <cmath>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/shm/document.hpp"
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

Operator make_operator(std::string_view key, const json::Value& operand) {
  Operator op;
  if (key == "$eq" || key == "$ne") {
    op.kind = key == "$eq" ? OpKind::Eq : OpKind::Ne;
    op.value = operand;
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

ConditionMatcher::ConditionMatcher(std::vector<const FieldCondition*> conditions, Budget* budget)
    : conditions_(std::move(conditions)), budget_(budget), index_(conditions_.size()) {}

bool ConditionMatcher::spent() const noexcept { return budget_ != nullptr && budget_->exhausted(); }

bool ConditionMatcher::learn(const flex::Bytes& b, const flex::Ref& record, const Layout& layout) {
  // The full checks, once per layout: the keys vector is inside the buffer and as long as the
  // values, and each condition's key is found (or not) by binary search.
  auto m = flex::read_map(b, record);
  if (!m) return false;
  for (std::size_t c = 0; c < conditions_.size(); ++c) {
    auto idx = flex::find_key(b, *m, conditions_[c]->field);
    if (!idx) return false;
    index_[c] = *idx;
  }
  layout_ = layout;
  return true;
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

bool ConditionMatcher::apply(const Operator& op, const flex::Bytes& b, const flex::Ref& value) {
  switch (op.kind) {
    case OpKind::Eq: return matches(b, value, op.value, budget_);
    case OpKind::Ne: return !matches(b, value, op.value, budget_);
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

bool ConditionMatcher::holds(const flex::Bytes& b, const flex::Ref& record) {
  if (conditions_.empty()) return true;
  if (record.type != flex::Type::Map) return false;
  // The map header sits just before the values: keys offset, keys width, count.
  const unsigned w = record.byte_width;
  std::size_t values, header;
  Layout layout;
  std::uint64_t keys_offset;
  if (!b.follow(record.slot, record.parent_width, values) || values < 3 * w) return false;
  header = values - 3 * w;
  if (!b.read_uint(header, w, keys_offset) || !b.read_uint(header + w, w, layout.keys_width) ||
      !b.read_uint(header + 2 * w, w, layout.count) || keys_offset > header)
    return false;
  layout.keys_pos = header - static_cast<std::size_t>(keys_offset);
  layout.width = static_cast<std::uint8_t>(w);
  // The same key vector (same place, width and length) means the same keys: the buffer does
  // not change under a query, and if a producer breaks that, only the answer suffers.
  if (!(layout == layout_) && !learn(b, record, layout)) return false;
  const std::uint64_t n = layout.count;
  if (n > (b.size - values) / (w + 1)) return false;  // the slots and their type bytes
  const std::uint8_t* types = b.data + values + n * w;
  for (std::size_t c = 0; c < conditions_.size(); ++c) {
    const std::size_t idx = index_[c];
    if (idx >= n) {  // the field is missing: only $ne holds
      for (const Operator& op : conditions_[c]->operators)
        if (op.kind != OpKind::Ne) return false;
      continue;
    }
    const std::uint8_t packed = types[idx];
    if (!flex::valid_type(packed >> 2)) return false;
    const flex::Ref value = flex::detail::make_ref(values + idx * w, static_cast<std::uint8_t>(w), packed);
    for (const Operator& op : conditions_[c]->operators)
      if (!apply(op, b, value)) return false;
  }
  return true;
}

}  // namespace quvo::shm
