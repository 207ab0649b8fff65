// Read-only POSIX shared-memory segments.
#include "core/shm/segment.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace quvo::shm {

std::string control_segment_name(std::string_view shm_name) {
  std::string name(shm_name);
  name += "_control";
  return name;
}

std::string data_segment_name(std::string_view shm_name, std::uint64_t generation) {
  std::string name(shm_name);
  name += '_';
  name += std::to_string(generation);
  return name;
}

std::string open_failure_text(int os_error) {
  return "Opening the shared memory failed, os error " + std::to_string(os_error);
}

Segment::~Segment() {
  if (data_ != nullptr && owned_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

Segment::Segment(Segment&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      owned_(std::exchange(other.owned_, true)) {}

Segment& Segment::operator=(Segment&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr && owned_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    owned_ = std::exchange(other.owned_, true);
  }
  return *this;
}

Result<Segment, int> Segment::open(const std::string& name) {
  if (name.find('\0') != std::string::npos) return fail(EINVAL);
  // glibc reports an over-long name as EINVAL; name it for what it is.
  if (name.size() > NAME_MAX) return fail(ENAMETOOLONG);
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  Segment seg;
  seg.size_ = static_cast<std::size_t>(st.st_size);
  if (seg.size_ > 0) {
    void* p = ::mmap(nullptr, seg.size_, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
    seg.data_ = static_cast<const std::uint8_t*>(p);
  }
  ::close(fd);  // the mapping keeps the segment alive
  return seg;
}

}  // namespace quvo::shm
