/*
 * Wraps a stream so that reads first drain a byte prefix and then pass straight to the inner
 * stream. Writes, shutdown and the executor always go to the inner stream. with_prefix returns the
 * inner stream unwrapped when the prefix is empty.
 */
#include "core/transport/prefixed_stream.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>

namespace quvo::transport {
namespace {

using codec::proxy::Bytes;

class PrefixedStream final : public Stream {
 public:
  PrefixedStream(StreamPtr inner, Bytes prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  executor_type get_executor() override { return inner_->get_executor(); }

 protected:
  void do_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    if (taken_ == prefix_.size()) return inner_->async_read_some(buffer, std::move(handler));
    // A read never mixes prefix bytes with inner bytes. With a 5-byte prefix and 3-byte buffers,
    // reads return 3, then 2, then go to the inner stream.
    std::size_t n = std::min(buffer.size(), prefix_.size() - taken_);
    std::memcpy(buffer.data(), prefix_.data() + taken_, n);
    taken_ += n;
    if (taken_ == prefix_.size()) {
      // Freeing the drained prefix and zeroing taken_ makes the check above (0 == 0) send every
      // later read to the inner stream.
      prefix_ = Bytes();
      taken_ = 0;
    }
    // Never completed inside the initiating call; post runs it on the handler's own executor.
    asio::post(inner_->get_executor(), asio::append(std::move(handler), error_code(), n));
  }

  void do_write_some(asio::const_buffer buffer, IoHandler handler) override {
    inner_->async_write_some(buffer, std::move(handler));
  }

  void do_shutdown(DoneHandler handler) override { inner_->async_shutdown(std::move(handler)); }

 private:
  StreamPtr inner_;
  Bytes prefix_;
  // The count of prefix bytes already handed out.
  std::size_t taken_ = 0;
};

}  // namespace

StreamPtr with_prefix(StreamPtr inner, Bytes prefix) {
  if (prefix.empty()) return inner;
  return std::make_unique<PrefixedStream>(std::move(inner), std::move(prefix));
}

}  // namespace quvo::transport
