// The query budget: how much one query may materialize and how much text it may examine, in
// proportion to its collection's bytes.
#pragma once

#include <cstddef>

#include "core/error.hpp"

namespace quvo::shm {

// What one query may read and build, in proportion to its collection's bytes: values
// materialized, and bytes of text examined or copied. A sound collection never comes near it
// (each value has its own slot; a whole-collection result stays far inside), but records whose
// offsets all point at one shared value would otherwise multiply the work by the number of
// records. One budget is shared by everything a query does, conditions included.
class Budget {
 public:
  explicit Budget(std::size_t buffer_size)
      : buffer_size_(buffer_size), nodes_(buffer_size + 16), text_(64 * buffer_size + (std::size_t{1} << 20)) {}

  bool take_node() noexcept {
    if (nodes_ == 0) return spent();
    --nodes_;
    return true;
  }
  bool take_text(std::size_t n) noexcept {
    if (n > text_) return spent();
    text_ -= n;
    return true;
  }
  bool exhausted() const noexcept { return exhausted_; }
  // "query exceeds its budget for a collection of {} bytes: ...".
  ClientError error() const;

 private:
  bool spent() noexcept {
    exhausted_ = true;
    return false;
  }
  std::size_t buffer_size_;
  std::size_t nodes_;
  std::size_t text_;
  bool exhausted_ = false;
};

}  // namespace quvo::shm
