/*
 * Implements the arena's block lifecycle and BatchArena's lazy creation and release. create puts
 * the Arena header and its first Block in one heap allocation, and allocate_slow pushes each later
 * block onto the front of blocks_. destroy walks that list, frees every block but the last, then
 * frees the header's allocation, which also holds the first block.
 */
#include "core/json/arena.hpp"

#include <algorithm>
#include <new>

namespace quvo::json {

namespace {
constexpr std::size_t kMinBlock = 64;
constexpr std::size_t kMaxBlock = 8u << 20;  // growth stops doubling here

// Rounds sizeof(Arena) up to max_align_t's alignment: a 40-byte header with 16-byte alignment
// takes 48 bytes.
std::size_t header_size() { return (sizeof(Arena) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1); }
}  // namespace

Arena* Arena::create(std::size_t first_block) {
  // A request of 10 bytes gets 64, and 20 MiB gets 8 MiB.
  const std::size_t data = std::clamp(first_block, kMinBlock, kMaxBlock);
  const std::size_t head = header_size() + sizeof(Block);
  char* raw = static_cast<char*>(::operator new(head + data));
  auto* arena = new (raw) Arena();
  auto* block = reinterpret_cast<Block*>(raw + header_size());
  *block = Block{nullptr, raw + head, raw + head + data};
  arena->blocks_ = block;
  arena->cur_ = block->begin;
  arena->end_ = block->end;
  arena->next_size_ = std::min(data * 2, kMaxBlock);
  return arena;
}

void* Arena::allocate_slow(std::size_t bytes, std::size_t align) {
  // Adding align leaves room for alignment padding, so the retry in allocate always fits the new
  // block.
  const std::size_t data = std::max(next_size_, bytes + align);
  char* raw = static_cast<char*>(::operator new(sizeof(Block) + data));
  auto* block = reinterpret_cast<Block*>(raw);
  *block = Block{blocks_, raw + sizeof(Block), raw + sizeof(Block) + data};
  blocks_ = block;
  cur_ = block->begin;
  end_ = block->end;
  next_size_ = std::min(next_size_ * 2, kMaxBlock);
  return allocate(bytes, align);
}

bool Arena::owns(const void* p) const noexcept {
  // The end itself counts: an empty request at a full block's end gets that address.
  const auto c = reinterpret_cast<std::uintptr_t>(p);
  for (const Block* b = blocks_; b; b = b->next)
    if (c >= reinterpret_cast<std::uintptr_t>(b->begin) && c <= reinterpret_cast<std::uintptr_t>(b->end)) return true;
  return false;
}

void BatchArena::release() noexcept {
  if (!arena_) return;
  arena_->seal();
  arena_->unref();
  arena_ = nullptr;
}

Arena* BatchArena::arena(std::size_t first_block) {
  if (!arena_) arena_ = Arena::create(first_block);
  return arena_;
}

void Arena::destroy() noexcept {
  Block* b = blocks_;
  // The oldest block has no next and shares the header's allocation.
  while (b && b->next) {  // the last one is the first block, which holds this header
    Block* next = b->next;
    ::operator delete(static_cast<void*>(b));
    b = next;
  }
  this->~Arena();
  ::operator delete(static_cast<void*>(this));
}

}  // namespace quvo::json
