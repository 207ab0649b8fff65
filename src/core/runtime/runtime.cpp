#include "core/runtime/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <system_error>

namespace quvo::rt {
namespace {

std::atomic<Runtime*> g_runtime{nullptr};
std::mutex g_install_mutex;

}  // namespace

void set_thread_name(const std::string& name) noexcept {
  if (name.empty()) return;
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

Result<void> check_thread_counts(std::uint64_t worker_threads, std::uint64_t max_blocking_threads) {
  if (worker_threads > kMaxRuntimeThreads || max_blocking_threads > kMaxRuntimeThreads)
    return fail(ErrorKind::InvalidArgument, "worker_threads and max_blocking_threads must be <= " +
                                                std::to_string(kMaxRuntimeThreads));
  return {};
}

RuntimeConfig default_config() {
  RuntimeConfig c;
  unsigned n = std::thread::hardware_concurrency();
  c.worker_threads = n == 0 ? 1 : n;
  c.max_blocking_threads = 512;
  return c;
}

Runtime::Runtime(const RuntimeConfig& config)
    : config_(config),
      io_(static_cast<int>(config.worker_threads)),
      guard_(asio::make_work_guard(io_)),
      blocking_(std::make_unique<BlockingPool>(config.max_blocking_threads, config.thread_name)),
      deadlines_(Deadlines::make(io_.get_executor())) {}

Result<std::unique_ptr<Runtime>> Runtime::build(const RuntimeConfig& in) {
  RuntimeConfig config = in;
  if (config.worker_threads == 0) config.worker_threads = 1;
  if (config.max_blocking_threads == 0) config.max_blocking_threads = 1;
  if (auto checked = check_thread_counts(config.worker_threads, config.max_blocking_threads); !checked)
    return fail(std::move(checked).error());
  std::unique_ptr<Runtime> rt(new Runtime(config));
  // Returns only once every worker runs under its name, so the runtime is fully formed.
  std::latch started(static_cast<std::ptrdiff_t>(config.worker_threads));
  try {
    for (std::size_t i = 0; i < config.worker_threads; ++i) {
      rt->workers_.emplace_back([r = rt.get(), &started] {
        set_thread_name(r->config_.thread_name);
        started.count_down();
        r->work_loop();
      });
    }
  } catch (const std::system_error& e) {
    for (std::size_t i = rt->workers_.size(); i < config.worker_threads; ++i) started.count_down();
    started.wait();
    rt->stop();
    return fail(ErrorKind::RuntimeFailed, e.what());
  }
  started.wait();
  return rt;
}

// Stays awake for a moment (50 us) after each piece of work before blocking: a reply or an outbound
// message usually follows within microseconds, and waking a sleeping thread costs far more
// than that on a virtual machine. An idle runtime still blocks and burns nothing.
void Runtime::work_loop() {
  using Clock = std::chrono::steady_clock;
  const auto stay_awake = std::chrono::microseconds(config_.stay_awake_us);
  auto last_work = Clock::now();
  awake_.fetch_add(1, std::memory_order_relaxed);
  while (!io_.stopped()) {
    if (io_.poll() > 0) {
      last_work = Clock::now();
      continue;
    }
    if (Clock::now() - last_work < stay_awake) {
      std::this_thread::yield();
      continue;
    }
    awake_.fetch_sub(1, std::memory_order_relaxed);
    const bool worked = io_.run_one() > 0;
    awake_.fetch_add(1, std::memory_order_relaxed);
    if (worked) last_work = Clock::now();
  }
  awake_.fetch_sub(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(left_mutex_);
    ++left_;
  }
  left_cv_.notify_all();
}

void Runtime::stop() noexcept {
  guard_.reset();
  io_.stop();
}

bool Runtime::stop_and_join(std::chrono::milliseconds limit) noexcept {
  stop();
  const auto self = std::this_thread::get_id();
  for (const auto& t : workers_)
    if (t.get_id() == self) return false;  // a worker cannot wait for itself
  {
    std::unique_lock lock(left_mutex_);
    if (!left_cv_.wait_for(lock, limit, [&] { return left_ == workers_.size(); })) return false;
  }
  // Each has left its loop: what remains is its thread's end, which takes no time worth bounding.
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  return true;
}

Runtime::~Runtime() {
  stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

Runtime* current() noexcept { return g_runtime.load(std::memory_order_acquire); }

std::unique_ptr<Runtime> install(std::unique_ptr<Runtime> runtime) noexcept {
  std::lock_guard lock(g_install_mutex);
  if (g_runtime.load(std::memory_order_relaxed) != nullptr) return runtime;
  // Never destroyed: runtime threads may still run while the process exits.
  g_runtime.store(runtime.release(), std::memory_order_release);
  return nullptr;
}

Result<Runtime*> get_or_create() {
  if (Runtime* rt = current()) return rt;
  std::lock_guard lock(g_install_mutex);
  if (Runtime* rt = g_runtime.load(std::memory_order_relaxed)) return rt;
  auto built = Runtime::build(default_config());
  if (!built) return fail(std::move(built).error());
  Runtime* rt = built->release();
  g_runtime.store(rt, std::memory_order_release);
  return rt;
}

}  // namespace quvo::rt
