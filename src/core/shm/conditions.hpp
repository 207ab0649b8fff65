// The filter language: a where_clause JSON object parsed into field conditions, and their
// evaluation against one FlexBuffer record in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/shm/budget.hpp"
#include "core/shm/flex.hpp"

namespace quvo::shm {

enum class OpKind : std::uint8_t {
  Eq, Ne, Contains, StartsWith, EndsWith, In, Gt, Gte, Lt, Lte, Invalid,
};

struct Operator {
  OpKind kind = OpKind::Invalid;
  json::Value value;                    // Eq, Ne
  std::optional<std::int64_t> integer;  // Eq, Ne: the operand, when an integer within 64 signed bits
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

// Evaluates a fixed list of conditions over many records of one buffer. The records of a
// collection mostly come in a few layouts (the same keys in the same order), so the matcher
// learns once per layout where each condition's field sits, and then reads a record of a known
// layout as its map header and the few slots its conditions name. A layout is recognised by its
// keys, wherever the record's key vector sits: the same key vector; else key slots naming the
// same key strings (builders that share key strings); else keys with the same bytes. Use one
// matcher per thread.
class ConditionMatcher {
 public:
  // With a budget, the work the conditions do (keys compared, text examined, values
  // materialized) is charged to it; a record met after it is spent fails, and the caller
  // reports the budget's error.
  explicit ConditionMatcher(std::vector<const FieldCondition*> conditions, Budget* budget = nullptr);

  bool empty() const noexcept { return conditions_.empty(); }
  const std::vector<const FieldCondition*>& conditions() const noexcept { return conditions_; }
  // Any unreadable part of the record makes it fail rather than err.
  bool holds(const flex::Bytes& b, const flex::Ref& record);
  // The same for row i of a record vector, an unreadable row being a null record: what a scan
  // calls. The record never passes through memory, whose narrow stores a wide load of it would
  // wait for.
  bool holds_row(const flex::Bytes& b, const flex::VectorView& rows, std::size_t i);
  // True once the budget ran out: failures from then on say nothing about the records.
  bool spent() const noexcept { return budget_ != nullptr && budget_->exhausted(); }

 private:
  // One layout: its keys and where each condition's field sits among them.
  struct Layout {
    std::size_t count = SIZE_MAX;  // keys; SIZE_MAX for a slot that holds none
    std::size_t keys_pos = SIZE_MAX;  // the key vector it was learned from, and its width
    std::uint8_t keys_width = 0;
    // Where each key's bytes are and their length (empty for very wide maps). A collection's
    // bytes are a FlatBuffers vector, under 4 GiB, so 32 bits hold a position.
    std::vector<std::uint32_t> key_pos;
    std::vector<std::uint32_t> key_len;
    // For key vectors of `based_width`-byte slots: key_pos[i] - i * based_width (modulo 2^32),
    // so slot i names key i when its offset plus based[i] is the vector's position; and the
    // largest such difference, below which a vector's slots would have to point forward.
    std::uint8_t based_width = 0;
    std::vector<std::uint32_t> based;
    std::int64_t lowest = 0;
    std::vector<std::size_t> index;  // per condition; >= count when the key is absent
  };

  bool holds_record(const flex::Bytes& b, flex::Ref record);
  const Layout* recognised(const flex::Bytes& b, const flex::MapView& map);
  const Layout* layout_of(const flex::Bytes& b, const flex::Ref& record, const flex::MapView& map);
  bool same_keys(const flex::Bytes& b, const flex::MapView& map, Layout& layout);
  const Layout* learn(const flex::Bytes& b, const flex::Ref& record);
  bool apply(const Operator& op, const flex::Bytes& b, const flex::Ref& value);
  bool equals(const Operator& op, const flex::Bytes& b, const flex::Ref& value);
  std::string_view lowered_text(const flex::Bytes& b, const flex::Ref& value);

  std::vector<const FieldCondition*> conditions_;
  Budget* budget_;
  std::vector<Layout> layouts_;  // a few, replaced in turn
  std::size_t last_ = 0;         // the layout recognised last, tried first
  std::size_t replace_ = 0;      // the slot the next new layout takes
  std::string scratch_;
  std::string lowered_;
};

}  // namespace quvo::shm
