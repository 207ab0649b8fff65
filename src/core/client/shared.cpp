/*
 * Holds the client state shared by runs, sessions and consumers. Handler and projection tables are
 * read under shared locks and rewritten under exclusive ones; their keys are ASCII lower-cased on
 * the way in, so lookups must pass lower-cased names. The outbound sender and proxy URL each sit
 * behind their own mutex. Run tickets count runs begun and ended, and those counts decide whether
 * the client counts as stopped and whether a shutdown is kept for a pending run.
 */
#include "core/client/shared.hpp"

#include "core/text/ascii.hpp"

namespace quvo::client {

void HandlerSet::replace(const std::vector<std::string>& commands) {
  // The new set is built outside the lock, so readers wait only for the swap.
  CommandSet next;
  next.reserve(commands.size());
  for (const auto& c : commands) next.insert(text::ascii_lower(c));
  std::unique_lock lock(mutex_);
  set_.swap(next);
  version_.fetch_add(1, std::memory_order_release);
}

bool HandlerSet::contains(std::string_view lower_command) const {
  std::shared_lock lock(mutex_);
  if (set_.empty()) return false;
  return set_.find(lower_command) != set_.end();
}

void ProjectionTable::set(std::string_view command, extract::Projection projection) {
  std::string key = text::ascii_lower(command);
  std::unique_lock lock(mutex_);
  map_[std::move(key)] = std::move(projection);
  size_.store(map_.size(), std::memory_order_release);
}

void ProjectionTable::remove(std::string_view command) {
  std::string key = text::ascii_lower(command);
  // Declared before the lock, so the removed projection is destroyed after the lock is released.
  extract::Projection dropped;
  std::unique_lock lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return;
  dropped = std::move(it->second);
  map_.erase(it);
  size_.store(map_.size(), std::memory_order_release);
}

extract::Projection ProjectionTable::lookup(std::string_view lower_command) const {
  // This check without the lock lets lookups on an empty table skip locking; the map is checked
  // again under the lock.
  if (size_.load(std::memory_order_acquire) == 0) return nullptr;
  std::shared_lock lock(mutex_);
  if (map_.empty()) return nullptr;
  auto it = map_.find(lower_command);
  return it == map_.end() ? nullptr : it->second;
}

ClientShared::ClientShared(ClientSettings s, std::size_t evt_qsize)
    : settings(std::move(s)),
      event_queue(evt_qsize, kQueueTextBudget),
      raw_queue(evt_qsize, kQueueTextBudget),
      relay_feed(settings.ws_proxy_token ? relay::make_feed() : nullptr) {}

std::optional<std::string> ClientShared::ws_proxy_url() const {
  std::lock_guard lock(url_mutex_);
  return ws_proxy_url_;
}

void ClientShared::set_ws_proxy_url(std::optional<std::string> url) {
  std::lock_guard lock(url_mutex_);
  ws_proxy_url_ = std::move(url);
}

std::shared_ptr<OutboundQueue> ClientShared::outbound_sender() const {
  std::lock_guard lock(sender_mutex_);
  return outbound_sender_;
}

void ClientShared::set_outbound_sender(std::shared_ptr<OutboundQueue> queue) {
  std::shared_ptr<OutboundQueue> previous;
  {
    std::lock_guard lock(sender_mutex_);
    previous = std::exchange(outbound_sender_, std::move(queue));
  }
  // The replaced queue is closed only after the lock is released, so its waiting senders are told.
  if (previous) previous->close();
}

void ClientShared::request_disconnect(bool failed) { control_channel.try_push(failed); }

ClientShared::RunTicket::RunTicket(std::shared_ptr<ClientShared> shared) : shared_(std::move(shared)) {
  shared_->runs_begun_.fetch_add(1, std::memory_order_acq_rel);
}

ClientShared::RunTicket::~RunTicket() {
  if (!shared_) return;  // moved from
  shared_->runs_ended_.fetch_add(1, std::memory_order_acq_rel);
  // The consumer queues are woken only when this was the last run, so their waiters can see the
  // stop.
  if (!shared_->stopped()) return;
  shared_->event_queue.wake_all();
  shared_->raw_queue.wake_all();
  shared_->lifecycle_queue.wake_all();
}

bool ClientShared::stopped() const noexcept {
  // Begun first: a run that begins in between makes the two differ.
  const std::uint64_t begun = runs_begun_.load(std::memory_order_acquire);
  // A client that never began a run is not stopped; begun 2 and ended 2 reads as stopped.
  return begun != 0 && runs_ended_.load(std::memory_order_acquire) == begun;
}

bool ClientShared::run_pending() const noexcept {
  return runs_begun_.load(std::memory_order_acquire) != runs_ended_.load(std::memory_order_acquire);
}

void ClientShared::request_shutdown() {
  // A run() that was called but has not started watching yet would miss a stop that only
  // observers see, and run on for good: while a run is pending the stop is kept for it.
  shutdown_signal->set_if_observed(true, run_pending());
  control_channel.try_push(false);
}

}  // namespace quvo::client
