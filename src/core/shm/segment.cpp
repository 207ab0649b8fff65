// Read-only POSIX shared-memory segments and the SIGBUS guard over their mappings.
#include "core/shm/segment.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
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

namespace {

// The mapped ranges the SIGBUS handler may repair. The handler only reads the table (with
// atomics); slots are claimed and freed under a mutex. A range is freed before it is unmapped,
// and nobody reads a mapping that is being unmapped, so the handler never repairs a range that
// is being reused.
struct GuardSlot {
  std::atomic<std::uintptr_t> begin{0};  // 0: free
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> damaged{false};
};
constexpr std::size_t kGuardSlots = 4096;
std::array<GuardSlot, kGuardSlots> g_slots;
std::mutex g_slots_mutex;
struct sigaction g_previous {};
std::uintptr_t g_page_size = 4096;  // read by the handler, where sysconf is not safe

void chain(int sig, siginfo_t* info, void* context) {
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction != nullptr) return g_previous.sa_sigaction(sig, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    return g_previous.sa_handler(sig);
  }
  // Not ours and nobody else's: die as if we had never been installed (the fault repeats).
  signal(sig, SIG_DFL);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (auto& slot : g_slots) {
    const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    if (begin == 0 || addr < begin || addr >= slot.end.load(std::memory_order_relaxed)) continue;
    const std::uintptr_t page = addr & ~(g_page_size - 1);
    // The raw system call: async-signal-safe, unlike anything that might allocate.
    const long mapped = ::syscall(SYS_mmap, page, g_page_size, PROT_READ,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (mapped == -1) break;
    slot.damaged.store(true, std::memory_order_relaxed);
    return;  // the read is retried on the zero page
  }
  chain(sig, info, context);
}

// Installs the handler, or re-installs it when someone (faulthandler, say) replaced it since:
// the replaced handler becomes the one faults outside our mappings are passed on to.
void install_handler() {
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_sigbus) return;
  g_page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction ours {};
  ours.sa_sigaction = on_sigbus;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&ours.sa_mask);
  g_previous = current;
  ::sigaction(SIGBUS, &ours, nullptr);
}

int claim_guard(const std::uint8_t* data, std::size_t size) {
  std::lock_guard lock(g_slots_mutex);
  install_handler();
  for (std::size_t i = 0; i < kGuardSlots; ++i) {
    GuardSlot& slot = g_slots[i];
    if (slot.begin.load(std::memory_order_relaxed) != 0) continue;
    slot.damaged.store(false, std::memory_order_relaxed);
    slot.end.store(reinterpret_cast<std::uintptr_t>(data) + size, std::memory_order_relaxed);
    slot.begin.store(reinterpret_cast<std::uintptr_t>(data), std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void free_guard(int i) {
  std::lock_guard lock(g_slots_mutex);
  g_slots[static_cast<std::size_t>(i)].begin.store(0, std::memory_order_release);
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The segment's size and modification time, taken once that time lies in a clock tick that has
// ended. The file system stamps writes with the coarse clock, so a rewrite in the same tick as
// the last write leaves the stamp as it was: a stamp taken inside that tick could not tell a
// later rewrite from none. Waiting out the tick (a few ms, and only right after a write) makes
// every later write show. Bounded: a clock that does not move is taken as it is.
int settled_stat(int fd, struct stat& st) {
  for (int waited_ms = 0;; ++waited_ms) {
    if (::fstat(fd, &st) != 0) return errno;
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || before(st.st_mtim, now) || waited_ms >= 50) return 0;
    struct timespec pause {0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

void Segment::release() noexcept {
  if (guard_ >= 0) free_guard(guard_);
  if (data_ != nullptr && owned_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  if (fd_ >= 0) ::close(fd_);
}

Segment::~Segment() { release(); }

Segment::Segment(Segment&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      owned_(std::exchange(other.owned_, true)),
      fd_(std::exchange(other.fd_, -1)),
      guard_(std::exchange(other.guard_, -1)),
      mtime_(other.mtime_) {}

Segment& Segment::operator=(Segment&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    owned_ = std::exchange(other.owned_, true);
    fd_ = std::exchange(other.fd_, -1);
    guard_ = std::exchange(other.guard_, -1);
    mtime_ = other.mtime_;
  }
  return *this;
}

bool Segment::damaged() const noexcept {
  return guard_ >= 0 && g_slots[static_cast<std::size_t>(guard_)].damaged.load(std::memory_order_relaxed);
}

Change Segment::change() const noexcept {
  if (damaged()) return Change::Shrank;
  if (fd_ < 0) return Change::None;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Change::None;
  if (static_cast<std::size_t>(st.st_size) < size_) return Change::Shrank;
  // The file system stamps every write and truncation with a modification time no earlier
  // stat has seen. The change time is no guide: removing a generation, which a producer may
  // do at any time, sets it too.
  if (static_cast<std::size_t>(st.st_size) != size_ || !same_time(st.st_mtim, mtime_)) return Change::Rewritten;
  return Change::None;
}

Result<Segment, int> Segment::open(const std::string& name) {
  if (name.find('\0') != std::string::npos) return fail(EINVAL);
  // glibc reports an over-long name as EINVAL; name it for what it is.
  if (name.size() > NAME_MAX) return fail(ENAMETOOLONG);
  Segment seg;
  seg.fd_ = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (seg.fd_ < 0) return fail(errno);
  struct stat st {};
  if (int e = settled_stat(seg.fd_, st); e != 0) return fail(e);
  seg.size_ = static_cast<std::size_t>(st.st_size);
  seg.mtime_ = st.st_mtim;
  if (seg.size_ > 0) {
    // Populated up front: a look-up by id otherwise pays a page fault for nearly every page it
    // touches in a large database (index, record array, record), several times its own work.
    void* p = ::mmap(nullptr, seg.size_, PROT_READ, MAP_SHARED | MAP_POPULATE, seg.fd_, 0);
    if (p == MAP_FAILED) return fail(errno);
    seg.data_ = static_cast<const std::uint8_t*>(p);
    seg.guard_ = claim_guard(seg.data_, seg.size_);
    // Unguarded, a truncation would kill the process: refuse rather than risk it.
    if (seg.guard_ < 0) return fail(EMFILE);
  }
  return seg;
}

}  // namespace quvo::shm
