// Read-only POSIX shared-memory segments: open an existing named segment and map it whole, and
// notice when the producer shrinks or rewrites it underneath the mapping.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quvo::shm {

// The names the producer publishes under.
std::string control_segment_name(std::string_view shm_name);
std::string data_segment_name(std::string_view shm_name, std::uint64_t generation);

// "Opening the shared memory failed, os error {}".
std::string open_failure_text(int os_error);

// How a mapped segment differs from the one that was opened.
enum class Change : std::uint8_t { None, Shrank, Rewritten };

// One mapped segment, released (unmapped) with its owner. Mapped PROT_READ from a descriptor
// opened O_RDONLY: the reader never writes, so a stray write faults here instead of
// corrupting the producer's data, and segments published with mode 0444 open fine.
//
// A producer may still truncate a segment we have mapped; touching a page past the new end
// raises SIGBUS. Opened segments are registered with a process-wide SIGBUS handler that maps
// a zero page over the faulting page and marks the segment damaged, so the read finishes on
// zeros (every read is bounds-checked, zeros are harmless) and `change()` reports it.
class Segment {
 public:
  Segment() = default;
  ~Segment();
  Segment(Segment&& other) noexcept;
  Segment& operator=(Segment&& other) noexcept;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  // The OS error number on failure. A name holding a NUL byte is refused with EINVAL rather
  // than silently opening the part before the NUL.
  static Result<Segment, int> open(const std::string& name);

  // Memory the caller keeps alive and that is never unmapped here: documents built in memory
  // by tests, the fuzzer and benchmarks. Never reports a change.
  static Segment borrow(const std::uint8_t* data, std::size_t size) noexcept {
    Segment seg;
    seg.data_ = data;
    seg.size_ = size;
    seg.owned_ = false;
    return seg;
  }

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

  // True once a read faulted past the segment's end (a relaxed load: free on every call).
  bool damaged() const noexcept;
  // Whether the segment shrank or was written to (write, truncate) since it was opened: one
  // fstat. Writes through another process's mapping leave no trace and are not seen.
  Change change() const noexcept;

 private:
  void release() noexcept;

  const std::uint8_t* data_ = nullptr;  // null for an empty segment, which cannot be mapped
  std::size_t size_ = 0;
  bool owned_ = true;
  int fd_ = -1;     // kept open for change(); -1 for borrowed memory
  int guard_ = -1;  // slot in the fault-guard table; -1 when not guarded
  struct timespec mtime_ {};
};

}  // namespace quvo::shm
