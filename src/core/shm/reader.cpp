// Snapshot acquisition and the reader registry.
#include "core/shm/reader.hpp"

#include <cstring>

#include "core/shm/document.hpp"

namespace quvo::shm {

namespace {

constexpr char kControlMagic[8] = {'Q', 'V', 'E', 'C', 'T', 'L', '0', '1'};

std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The producer stores the generation with one aligned 8-byte store; mappings are page
// aligned, so offset 16 is aligned and this load cannot tear.
std::uint64_t load_generation(const Segment& control) {
  const auto* p = reinterpret_cast<const std::uint64_t*>(control.data() + 16);
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}

}  // namespace

std::optional<std::string> ShmSnapshot::fault() const {
  switch (mapping_.change()) {
    case Change::None: return std::nullopt;
    case Change::Shrank: return "SHM '" + name_ + "' shrank while it was being read";
    case Change::Rewritten: return "SHM '" + name_ + "' was rewritten after it was published";
  }
  return std::nullopt;
}

ShmReader::ShmReader(std::string name, Clock clock)
    : name_(std::move(name)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::optional<std::uint64_t> ShmReader::cached_generation() const {
  std::lock_guard lock(mutex_);
  if (!current_) return std::nullopt;
  return current_->generation();
}

void ShmReader::discard(const SnapshotPtr& snapshot) {
  std::lock_guard lock(mutex_);
  if (current_ == snapshot) current_.reset();
}

ShmReader::Stats ShmReader::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

Result<Segment> ShmReader::open_control(const std::string& control_name) const {
  auto seg = Segment::open(control_name);
  if (!seg)
    return fail(ErrorKind::ShmFailed, "failed to open SHM control '" + control_name +
                "': " + open_failure_text(seg.error()));
  if (seg->size() < kControlSize)
    return fail(ErrorKind::ShmFailed, "SHM control '" + control_name + "' is too small");
  if (std::memcmp(seg->data(), kControlMagic, sizeof kControlMagic) != 0)
    return fail(ErrorKind::ShmFailed, "SHM control '" + control_name + "' has invalid magic");
  const std::uint32_t version = load_u32(seg->data() + 8);
  if (version != kControlVersion)
    return fail(ErrorKind::ShmFailed, "unsupported SHM control version " + std::to_string(version) + "; expected " +
                std::to_string(kControlVersion));
  return std::move(*seg);
}

Result<SnapshotPtr> ShmReader::acquire_snapshot() {
  std::lock_guard lock(mutex_);

  // A restarted producer re-creates the control segment; looking again every few seconds
  // picks it up without paying for an open on every call.
  // A control segment truncated under us reads as zeros from then on: open it afresh.
  if (control_ && control_->damaged()) control_.reset();
  bool reopen = !control_.has_value();
  if (!reopen) {
    const auto now = clock_();
    reopen = now >= control_opened_at_ && now - control_opened_at_ >= kControlRefresh;
  }
  if (reopen) {
    auto opened = open_control(control_segment_name(name_));
    if (opened) {
      control_ = std::move(*opened);
      control_opened_at_ = clock_();
      ++stats_.control_opens;
    } else if (!control_) {
      return fail(std::move(opened).error());
    }
    // A failed periodic re-open keeps the old mapping and is retried on the next call.
  }

  // A cached snapshot whose segment was truncated under an earlier read is never served again.
  if (current_ && current_->damaged()) current_.reset();

  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    const std::uint64_t generation = load_generation(*control_);
    if (control_->damaged()) {
      control_.reset();
      return fail(ErrorKind::ShmFailed, "SHM control '" + control_segment_name(name_) + "' shrank while it was being read");
    }
    if (generation == 0) return fail(ErrorKind::ShmFailed, "shared-memory database has not been published yet");
    if (current_ && current_->generation() == generation) return current_;

    const std::string data_name = data_segment_name(name_, generation);
    ++stats_.data_open_attempts;
    auto seg = Segment::open(data_name);
    if (!seg) continue;  // replaced and removed meanwhile: read the control block again

    if (seg->size() < 8 || std::memcmp(seg->data() + 4, kDocumentIdentifier, 4) != 0) {
      if (seg->change() != Change::None) continue;  // caught mid-rewrite
      if (seg->size() < 8) return fail(ErrorKind::ShmFailed, "SHM '" + data_name + "' is too small");
      return fail(ErrorKind::ShmFailed, "SHM '" + data_name + "' is not a QVDB FlatBuffer");
    }
    ++stats_.verifications;
    auto fault = verify_document(seg->data(), seg->size());
    // Verified while the producer was still changing it: neither verdict counts; look again.
    if (seg->change() != Change::None) continue;
    if (fault) return fail(ErrorKind::ShmFailed, "invalid FlatBuffer in SHM '" + data_name + "': " + *fault);

    current_ = std::make_shared<const ShmSnapshot>(std::move(*seg), generation, data_name);
    return current_;
  }
  // Every open lost the race with the producer: a stale but consistent snapshot beats none.
  if (current_) return current_;
  return fail(ErrorKind::ShmFailed, "database refreshed repeatedly while opening SHM; retry");
}

ShmRegistry& ShmRegistry::instance() {
  static ShmRegistry* registry = new ShmRegistry();  // never destroyed: readers outlive exit
  return *registry;
}

ReaderPtr ShmRegistry::reader(std::string_view shm_name) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = readers_.try_emplace(std::string(shm_name));
  if (inserted) it->second = std::make_shared<ShmReader>(std::string(shm_name));
  return it->second;
}

}  // namespace quvo::shm
