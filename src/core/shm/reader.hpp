// Snapshot acquisition: the control block, the per-name reader state and its generation-keyed
// snapshot cache, and the process-wide registry of readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.hpp"
#include "core/shm/segment.hpp"

namespace quvo::shm {

inline constexpr std::size_t kControlSize = 24;
inline constexpr std::uint32_t kControlVersion = 1;
inline constexpr int kOpenAttempts = 4;
inline constexpr std::chrono::seconds kControlRefresh{5};

// One mapped, verified data segment. Immutable as far as this process goes; shared by the
// reader's cache and every operation reading it, and unmapped when the last holder lets go.
class ShmSnapshot {
 public:
  ShmSnapshot(Segment mapping, std::uint64_t generation, std::string name = {})
      : mapping_(std::move(mapping)), generation_(generation), name_(std::move(name)) {}

  std::uint64_t generation() const noexcept { return generation_; }
  const std::uint8_t* data() const noexcept { return mapping_.data(); }
  std::size_t size() const noexcept { return mapping_.size(); }
  // The data segment's name, for messages.
  const std::string& name() const noexcept { return name_; }

  // What an operation that just read this snapshot must report instead of its result: the
  // producer shrank or rewrote the segment meanwhile, so what was read cannot be trusted.
  std::optional<std::string> fault() const;
  bool damaged() const noexcept { return mapping_.damaged(); }

 private:
  Segment mapping_;
  std::uint64_t generation_;
  std::string name_;
};

using SnapshotPtr = std::shared_ptr<const ShmSnapshot>;

// The reader state of one shm_name. Its mutex serializes acquisitions of this name only and
// is held for the whole acquisition, verification included.
class ShmReader {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Counters for tests and diagnostics: how often segments were really opened and verified.
  struct Stats {
    std::uint64_t control_opens = 0;  // successful ones
    std::uint64_t data_open_attempts = 0;
    std::uint64_t verifications = 0;
  };

  explicit ShmReader(std::string name, Clock clock = {});
  ShmReader(const ShmReader&) = delete;
  ShmReader& operator=(const ShmReader&) = delete;

  const std::string& name() const noexcept { return name_; }

  // The current generation's snapshot (cached while the generation is unchanged), or the
  // message text of the failure.
  Result<SnapshotPtr> acquire_snapshot();

  // The generation of the snapshot last acquired and still cached, without touching shared
  // memory; nothing before the first acquisition.
  std::optional<std::uint64_t> cached_generation() const;
  // Drops `snapshot` from the cache if it is still the current one, so that the next
  // acquisition maps the segment afresh (after a fault() report).
  void discard(const SnapshotPtr& snapshot);

  Stats stats() const;

 private:
  Result<Segment> open_control(const std::string& control_name) const;

  const std::string name_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::optional<Segment> control_;
  std::chrono::steady_clock::time_point control_opened_at_{};
  SnapshotPtr current_;
  Stats stats_;
};

using ReaderPtr = std::shared_ptr<ShmReader>;

// One per process: shm_name (exact bytes) -> its reader. Entries live as long as the process.
class ShmRegistry {
 public:
  static ShmRegistry& instance();
  // The reader of `shm_name`, created with nothing opened when the name is new. Touches no
  // shared memory.
  ReaderPtr reader(std::string_view shm_name);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, ReaderPtr> readers_;
};

// Shorthand for the binding: registry look-up.
inline ReaderPtr reader_for(std::string_view shm_name) {
  return ShmRegistry::instance().reader(shm_name);
}

}  // namespace quvo::shm
