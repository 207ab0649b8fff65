// What `async with` waits for: a run's first connection and its end, whichever order they come
// in and whether the wait started before or after.
#include <gtest/gtest.h>

#include <thread>

#include "core/client/run_outcome.hpp"
#include "support/run_co.hpp"

namespace {

using namespace quvo;
using namespace quvo::client;
using namespace quvo::testing;

// The error a wait resolved to, or "none" (entered; stopped without an error).
std::string describe(const std::optional<ClientError>& e) { return e ? e->message() : "none"; }

TEST(RunOutcome, EntryWaitsForTheFirstConnectionOrTheEnd) {
  struct Case {
    const char* name;
    std::function<void(RunOutcome&)> run;
    std::string entered;
    std::string finished;
  };
  const ClientError gave_up{ErrorKind::RetriesExhausted, "2 attempts: I/O error: Connection refused"};
  const Case cases[] = {
      {"connected, then stopped", [](RunOutcome& o) { o.connected(); o.ended(std::nullopt); }, "none", "none"},
      {"connected, then given up", [&](RunOutcome& o) { o.connected(); o.ended(gave_up); }, "none",
       "gave up after 2 attempts: I/O error: Connection refused"},
      {"given up before connecting", [&](RunOutcome& o) { o.ended(gave_up); },
       "gave up after 2 attempts: I/O error: Connection refused",
       "gave up after 2 attempts: I/O error: Connection refused"},
      {"stopped before connecting", [](RunOutcome& o) { o.ended(std::nullopt); }, "client stopped", "none"},
      {"only the first end counts", [&](RunOutcome& o) { o.ended(std::nullopt); o.ended(gave_up); o.connected(); },
       "client stopped", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool wait_first : {false, true}) {
      asio::io_context io;
      RunOutcome outcome;
      auto entered = spawn(io, outcome.entered());
      auto finished = spawn(io, outcome.finished());
      if (wait_first) settle(io);  // both wait before anything happens
      std::thread([&] { c.run(outcome); }).join();  // the run's body writes from another thread
      wait_ready(io, entered);
      wait_ready(io, finished);
      EXPECT_EQ(describe(*entered.get()), c.entered);
      EXPECT_EQ(describe(*finished.get()), c.finished);
    }
  }
}

TEST(RunOutcome, TheEndIsAwaitedAfterTheEntry) {
  asio::io_context io;
  RunOutcome outcome;
  outcome.connected();
  EXPECT_EQ(describe(run_co(io, outcome.entered())), "none");
  auto finished = spawn(io, outcome.finished());
  settle(io);
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // still running
  outcome.ended(std::nullopt);
  wait_ready(io, finished);
  EXPECT_EQ(describe(*finished.get()), "none");
}

}  // namespace
