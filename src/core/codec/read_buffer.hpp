// The read buffer a driver reads into and a codec parses from: live bytes [head, tail) in one block. Bytes leave
// from the front by moving head; they move to the front only when the tail runs out of room,
// and the block is replaced only to grow or to shrink it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include <boost/asio/buffer.hpp>

namespace quvo::codec {

// Every read gets at least kReadMinSpare of room; an item of announced size makes the block
// grow by kReadBufferStep or more, an item of unknown size makes it double.
inline constexpr std::size_t kReadBufferStep = 65536;
inline constexpr std::size_t kReadMinSpare = 16384;

class ReadBuffer {
 public:
  // A block of `capacity` bytes (at least), holding `initial` at its front.
  explicit ReadBuffer(std::size_t capacity, std::string_view initial = {})
      : block_(new char[std::max(capacity, initial.size())]),
        cap_(std::max(capacity, initial.size())),
        tail_(initial.size()) {
    if (!initial.empty()) std::memcpy(block_.get(), initial.data(), initial.size());
  }

  char* data() noexcept { return block_.get() + head_; }
  std::size_t size() const noexcept { return tail_ - head_; }
  std::size_t capacity() const noexcept { return cap_; }
  // Where the next read writes: all the room behind the live bytes.
  boost::asio::mutable_buffer space() noexcept { return {block_.get() + tail_, cap_ - tail_}; }
  void commit(std::size_t n) noexcept { tail_ += n; }
  void consume(std::size_t n) noexcept {
    head_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
  }

  // Room for the next read. `need`: the bytes the item at the front is known to take; room for
  // it doubles with what has arrived, so an announcement alone costs nothing and a big item
  // still arrives in few reads.
  void make_room(std::uint64_t need = 0) {
    const std::size_t live = size();
    std::uint64_t want = live + kReadMinSpare;
    if (need > want && live >= cap_ / 2)
      want = std::min<std::uint64_t>(need, std::max<std::uint64_t>(want, 2 * std::uint64_t{cap_}));
    if (want > cap_) {
      resize(std::max<std::size_t>(static_cast<std::size_t>(want), live + kReadBufferStep));
    } else if (cap_ - tail_ < kReadMinSpare || head_ + need > cap_) {
      std::memmove(block_.get(), block_.get() + head_, live);
      head_ = 0;
      tail_ = live;
    }
  }

  // Room for the next read when the item at the front announces no size (it runs to a
  // terminator): the block doubles, up to `limit`, so a long item is copied a bounded number
  // of times per byte instead of once per step.
  void make_room_doubling(std::size_t limit) {
    const std::size_t live = size();
    const std::size_t want = live + kReadMinSpare;
    if (want > cap_) {
      resize(std::max(want, std::min(2 * cap_, limit)));
    } else if (cap_ - tail_ < kReadMinSpare) {
      std::memmove(block_.get(), block_.get() + head_, live);
      head_ = 0;
      tail_ = live;
    }
  }

  // A new block of `capacity` bytes (at least the live ones) with the live bytes at its front.
  void resize(std::size_t capacity) {
    const std::size_t live = size();
    capacity = std::max(capacity, live);
    std::unique_ptr<char[]> block(new char[capacity]);
    std::memcpy(block.get(), block_.get() + head_, live);
    block_ = std::move(block);
    cap_ = capacity;
    head_ = 0;
    tail_ = live;
  }

 private:
  std::unique_ptr<char[]> block_;
  std::size_t cap_;
  std::size_t head_ = 0;
  std::size_t tail_;
};

}  // namespace quvo::codec
