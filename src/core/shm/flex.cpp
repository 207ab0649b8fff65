// The bounds-checked FlexBuffer reader: its faults in words.
#include "core/shm/flex.hpp"

namespace quvo::shm::flex {

// Gives each Fault a fixed phrase; a value outside the enum, such as one cast from a stray byte,
// leaves the switch and gets "unknown fault".
std::string_view describe(Fault fault) noexcept {
  switch (fault) {
    case Fault::OutOfRange: return "offset or length outside the buffer";
    case Fault::BadWidth: return "invalid byte width";
    case Fault::BadType: return "invalid value type";
    case Fault::WrongType: return "value has an unexpected type";
    case Fault::Unterminated: return "key is not terminated";
    case Fault::MapMismatch: return "map keys and values differ in length";
  }
  return "unknown fault";
}

}  // namespace quvo::shm::flex

namespace quvo::shm {

// Builds the text that record_array appends to its "invalid FlexBuffer" messages, after the
// collection name.
std::string read_error_text(flex::Fault fault) {
  return "Flexbuffer Read Error: " + std::string(flex::describe(fault));
}

}  // namespace quvo::shm
