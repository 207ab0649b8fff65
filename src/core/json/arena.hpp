// Bump allocation for the containers of one parsed document.
//
// A payload is parsed on a runtime thread and its Value tree is dropped on the event loop's
// thread. Allocated node by node, every such hand-over moves thousands of small blocks from one
// thread's malloc arena to another's: the frees contend for the producer's arena lock, and after
// a burst the producer's next large allocation stops to consolidate millions of freed chunks
// (a stall of a third of a second after 80 MB of events). Here a document's arrays and objects
// live in a few large blocks that go back together when its last container goes.
//
// An arena is reference-counted by the allocators that point at it, so any subtree moved out
// of its document keeps the blocks alive. Only the building thread allocates from it; once
// sealed, further growth of its containers (rare: parsed values are read, not edited) goes to
// the heap, which keeps later edits safe on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace quvo::json {

class Arena {
 public:
  // A new arena whose first block holds about `first_block` bytes; its count starts at one,
  // owned by the caller.
  static Arena* create(std::size_t first_block);

  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Memory from the arena while it is open, else nullptr (the caller uses the heap).
  void* allocate(std::size_t bytes, std::size_t align) {
    if (!open()) return nullptr;
    auto p = (reinterpret_cast<std::uintptr_t>(cur_) + align - 1) & ~(std::uintptr_t(align) - 1);
    if (p + bytes <= reinterpret_cast<std::uintptr_t>(end_)) {
      cur_ = reinterpret_cast<char*>(p + bytes);
      return reinterpret_cast<void*>(p);
    }
    return allocate_slow(bytes, align);
  }
  // Whether `p` came from this arena (heap blocks of a sealed arena's containers did not).
  bool owns(const void* p) const noexcept;
  // Ends the building phase: later allocations go to the heap. Called by the building thread
  // before anything built here is handed to another thread.
  void seal() noexcept { sealed_.store(true, std::memory_order_relaxed); }

  // While the arena is open only its building thread can reach it (nothing built from it has
  // been handed on yet), so the count changes without locked instructions until the seal.
  void ref() noexcept {
    if (open())
      refs_.store(refs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    else
      refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void unref() noexcept {
    if (open()) {
      const std::size_t left = refs_.load(std::memory_order_relaxed) - 1;
      refs_.store(left, std::memory_order_relaxed);
      if (left == 0) destroy();
    } else if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      destroy();
    }
  }

 private:
  bool open() const noexcept { return !sealed_.load(std::memory_order_relaxed); }
  struct Block {
    Block* next;
    char* begin;
    char* end;
  };
  Arena() = default;
  ~Arena() = default;
  void* allocate_slow(std::size_t bytes, std::size_t align);
  void destroy() noexcept;

  std::atomic<std::size_t> refs_{1};
  std::atomic<bool> sealed_{false};
  char* cur_ = nullptr;
  char* end_ = nullptr;
  Block* blocks_ = nullptr;  // newest first; the first block also holds this header
  std::size_t next_size_ = 0;
};

// A container allocator over an Arena, or over the heap when it has none (the default, so
// containers built in code rather than parsed behave as before). Copies of a container go
// to the heap: they must not keep a whole document's blocks alive.
template <class T>
class ArenaAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using is_always_equal = std::false_type;

  ArenaAllocator() noexcept = default;
  explicit ArenaAllocator(Arena* a) noexcept : a_(a) {
    if (a_) a_->ref();
  }
  ArenaAllocator(const ArenaAllocator& o) noexcept : ArenaAllocator(o.a_) {}
  // A move hands the reference over: containers move many times while a document is built,
  // and a moved-from container is empty, so it needs no arena. (The allocator requirements
  // ask a moved-from allocator to stay equal; the standard containers never use it again
  // but to destroy it or assign to it.)
  ArenaAllocator(ArenaAllocator&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
  ArenaAllocator& operator=(ArenaAllocator&& o) noexcept {
    if (this != &o) {
      if (a_) a_->unref();
      a_ = std::exchange(o.a_, nullptr);
    }
    return *this;
  }
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& o) noexcept : ArenaAllocator(o.arena()) {}
  ArenaAllocator& operator=(const ArenaAllocator& o) noexcept {
    if (o.a_) o.a_->ref();
    if (a_) a_->unref();
    a_ = o.a_;
    return *this;
  }
  ~ArenaAllocator() {
    if (a_) a_->unref();
  }

  T* allocate(std::size_t n) {
    if (a_) {
      if (void* p = a_->allocate(n * sizeof(T), alignof(T))) return static_cast<T*>(p);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!a_ || !a_->owns(p)) std::allocator<T>().deallocate(p, n);
  }
  ArenaAllocator select_on_container_copy_construction() const noexcept { return ArenaAllocator(); }

  Arena* arena() const noexcept { return a_; }
  friend bool operator==(const ArenaAllocator& x, const ArenaAllocator& y) noexcept { return x.a_ == y.a_; }

 private:
  Arena* a_ = nullptr;
};

// One arena for every document built into it, instead of one each: a burst of small documents
// handed to another thread together then costs that thread one free instead of one per
// document, and the builder one allocation per block instead of one per document. The builder
// passes it to each parse it wants in it; nothing built in it may leave the builder before
// release() (or the destructor) has sealed the arena.
class BatchArena {
 public:
  BatchArena() noexcept = default;
  BatchArena(const BatchArena&) = delete;
  BatchArena& operator=(const BatchArena&) = delete;
  ~BatchArena() { release(); }

  // Seals the arena so far and lets go of it: what was built in it may now leave the builder.
  // Documents built afterwards start a new one.
  void release() noexcept;

  // The open arena, made on first use with a first block of `first_block` bytes (the first
  // document's own estimate, so a lone document holds no more than it would alone; later
  // blocks double). The caller takes a reference of its own.
  Arena* arena(std::size_t first_block);
  // Whether documents built now join an arena already made (their size estimate is moot).
  bool started() const noexcept { return arena_ != nullptr; }

 private:
  Arena* arena_ = nullptr;
};

// The building side of one document's arena: created with the first container asked for,
// sealed and released when the document is complete (its containers keep it alive). A document
// built into a BatchArena takes that one instead, which the batch seals.
class ArenaScope {
 public:
  // `first_block`: bytes the document is expected to need.
  explicit ArenaScope(std::size_t first_block, BatchArena* batch = nullptr) noexcept
      : first_block_(first_block), batch_(batch) {}
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;
  ~ArenaScope() {
    if (arena_) {
      if (!shared_) arena_->seal();
      arena_->unref();
    }
  }

  template <class T>
  ArenaAllocator<T> alloc() {
    if (!arena_) {
      if (batch_) {
        arena_ = batch_->arena(first_block_);
        arena_->ref();
        shared_ = true;
      } else {
        arena_ = Arena::create(first_block_);
      }
    }
    return ArenaAllocator<T>(arena_);
  }

 private:
  std::size_t first_block_;
  BatchArena* batch_;
  Arena* arena_ = nullptr;
  bool shared_ = false;
};

}  // namespace quvo::json
