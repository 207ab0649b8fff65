// The query budget's report of what it allowed.
#include "core/shm/budget.hpp"

#include <string>

namespace quvo::shm {

ClientError Budget::error() const {
  // Reports the starting allowances the constructor gave, not what remains: for a 1000-byte
  // collection, more than 1016 values or 1112576 bytes of text (64 × 1000 + 2^20).
  return ClientError{ErrorKind::ShmFailed, "query exceeds its budget for a collection of " +
                                               std::to_string(buffer_size_) + " bytes: more than " +
                                               std::to_string(buffer_size_ + 16) + " values or " +
                                               std::to_string(64 * buffer_size_ + (std::size_t{1} << 20)) +
                                               " bytes of text"};
}

}  // namespace quvo::shm
