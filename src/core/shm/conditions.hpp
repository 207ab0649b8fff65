// The filter language: a where_clause JSON object parsed into field conditions, and their
// evaluation against one FlexBuffer record in place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/shm/flex.hpp"

namespace quvo::shm {

class Budget;

enum class OpKind : std::uint8_t {
  Eq, Ne, Contains, StartsWith, EndsWith, In, Gt, Gte, Lt, Lte, Invalid,
};

struct Operator {
  OpKind kind = OpKind::Invalid;
  json::Value value;                    // Eq, Ne
  double number = 0;                    // Gt, Gte, Lt, Lte
  std::string text;                     // Contains, StartsWith, EndsWith: lower-cased
  std::vector<json::Value> list;        // In
  std::vector<std::string> list_texts;  // In: each element's text form
};

struct FieldCondition {
  std::string field;  // an exact top-level key; a dot is part of the key
  std::vector<Operator> operators;  // all must hold; none always holds
};

struct WhereClause {
  json::Object object;  // the parsed where_clause (index eligibility reads it)
  std::vector<FieldCondition> conditions;  // ordered by field, bytewise
};

// Text of one JSON object, whitespace around it allowed. Errors: InvalidWhereClause.
Result<WhereClause> parse_where_clause(std::string_view text);
// Conditions from an already parsed object, one per key in key order.
WhereClause build_where_clause(json::Object object);

// Evaluates a fixed list of conditions over many records of one buffer. Records written by one
// producer share their key vectors, so the matcher learns where each condition's field sits in
// a layout (one key vector, one slot width) once and then reads a record of that layout as a
// map header and the few slots its conditions name; use one matcher per thread.
class ConditionMatcher {
 public:
  // With a budget, the work the conditions do (text examined, values materialized) is charged
  // to it; a record met after it is spent fails, and the caller reports the budget's error.
  explicit ConditionMatcher(std::vector<const FieldCondition*> conditions, Budget* budget = nullptr);

  bool empty() const noexcept { return conditions_.empty(); }
  const std::vector<const FieldCondition*>& conditions() const noexcept { return conditions_; }
  // Any unreadable part of the record makes it fail rather than err.
  bool holds(const flex::Bytes& b, const flex::Ref& record);
  // True once the budget ran out: failures from then on say nothing about the records.
  bool spent() const noexcept;

 private:
  // A map's header: where its keys are, their width and count, and the width of its slots.
  struct Layout {
    std::size_t keys_pos = SIZE_MAX;
    std::uint64_t keys_width = 0;
    std::uint64_t count = 0;
    std::uint8_t width = 0;
    bool operator==(const Layout&) const = default;
  };

  bool learn(const flex::Bytes& b, const flex::Ref& record, const Layout& layout);
  bool apply(const Operator& op, const flex::Bytes& b, const flex::Ref& value);
  std::string_view lowered_text(const flex::Bytes& b, const flex::Ref& value);

  std::vector<const FieldCondition*> conditions_;
  Budget* budget_;
  Layout layout_;
  std::vector<std::size_t> index_;  // per condition; >= layout_.count when the key is absent
  std::string scratch_;
  std::string lowered_;
};

}  // namespace quvo::shm
