// Inbound dispatch: the routing table of %xt% layouts, waiters and handlers, the mirrors, the
// drop counters, projections and hostile payloads.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "core/client/dispatch.hpp"
#include "core/client/shared.hpp"
#include "core/extract/projection.hpp"
#include "core/json/reader.hpp"

using namespace quvo;
using namespace quvo::client;

namespace {

// Knobs passed to make_client. evt_qsize sizes the client's queues, and ok_error_codes lists the
// codes counted as success. local_endpoint sets a ws proxy token, which the relay test shows gives
// the client a relay_feed.
struct Options {
  std::size_t evt_qsize = 100;
  std::vector<std::int32_t> ok_error_codes = {0, 453};
  bool local_endpoint = false;
};

std::shared_ptr<ClientShared> make_client(Options o = {}) {
  ClientSettings s;
  s.ok_error_codes = o.ok_error_codes;
  if (o.local_endpoint) s.ws_proxy_token = "token";
  return std::make_shared<ClientShared>(std::move(s), o.evt_qsize);
}

// Throws on malformed text, so a typo in a test literal fails loudly instead of being compared
// against an empty value.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("bad JSON in test: " + std::string(text));
  return std::move(*v);
}

// Dispatches one message on its own, outside any InboundBatch.
void feed(ClientShared& c, std::string text) { dispatch_inbound(c, make_text(std::move(text))); }

// Pops until try_pop comes back empty, keeping queue order.
std::vector<EventRecord> drain_events(ClientShared& c) {
  std::vector<EventRecord> out;
  while (auto e = c.event_queue.try_pop()) out.push_back(std::move(*e));
  return out;
}

// Reserves one slot within rpc_qsize, failing the test when none is left, then registers a waiter
// on key. The Receiver is where the reply, a json::Value or an RpcRejected, is read.
WaiterTable::Receiver add_waiter(ClientShared& c, std::string key) {
  EXPECT_TRUE(c.waiters.try_reserve(c.settings.rpc_qsize));
  return c.waiters.register_waiter(key);
}

// ---------------------------------------------------------------------------------------------
// The routing table: handler_commands = {abc}, default settings.

struct RouteCase {
  const char* name;
  std::string message;
  // When false, no event may appear at all, and the remaining fields are unused.
  bool routed;
  std::int32_t status = 0;
  std::int32_t error_code = 0;
  std::optional<std::string> payload;  // JSON text; nullopt = rejection (no payload)
};

class RoutingTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RoutingTable, ProducesTheExpectedEvent) {
  const RouteCase& c = GetParam();
  auto client = make_client();
  // Only "abc" has a handler, so a message yields an event only when its command, lower-cased, is
  // abc.
  client->handler_commands.replace({"abc"});
  feed(*client, c.message);
  auto events = drain_events(*client);
  if (!c.routed) {
    EXPECT_TRUE(events.empty());
    return;
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].command, "abc");
  EXPECT_EQ(events[0].status, c.status);
  EXPECT_EQ(events[0].error_code, c.error_code);
  if (c.payload) {
    ASSERT_TRUE(events[0].payload.has_value());
    EXPECT_EQ(*events[0].payload, J(*c.payload));
  } else {
    EXPECT_FALSE(events[0].payload.has_value());
  }
}

// Read as reference_parse does, "%xt%abc%1%0%[1,2]%" has the integer 1 in field 2, so abc is the
// command (layout A). "%xt%zone%abc%1%..." has a non-integer in field 2 and an integer in field 3,
// so field 2 is the command (layout B). status_overflow reads as layout B with command 99999999999
// and status 0, and is dropped only because no handler has that name. A status of 0, or a code
// outside {0, 453}, still routes but carries no payload; unreadable payload text becomes {}.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, RoutingTable,
    ::testing::Values(
        RouteCase{"layout_a", "%xt%abc%1%0%[1,2]%", true, 1, 0, "[1,2]"},
        RouteCase{"command_lower_cased", "%xt%ABC%1%0%[1,2]%", true, 1, 0, "[1,2]"},
        RouteCase{"no_error_field", "%xt%abc%1%[1,2]%", true, 1, 0, "[1,2]"},
        RouteCase{"layout_b", "%xt%zone%abc%1%0%[1,2]%", true, 1, 0, "[1,2]"},
        RouteCase{"layout_b_without_error_field", "%xt%zone%abc%1%{\"k\":2}%", true, 1, 0, "{\"k\":2}"},
        RouteCase{"empty_payload_field", "%xt%abc%1%0%%", true, 1, 0, "{}"},
        RouteCase{"no_payload_field", "%xt%abc%1%0%", true, 1, 0, "{}"},
        RouteCase{"no_closing_percent", "%xt%abc%1%0%[3]", true, 1, 0, "[3]"},
        RouteCase{"scalar_payload", "%xt%abc%1%0%123%", true, 1, 0, "123"},
        RouteCase{"string_payload_with_spaces", "%xt%abc%1%0% \"s\" %", true, 1, 0, "\"s\""},
        RouteCase{"word_is_not_json", "%xt%abc%1%0%word%", true, 1, 0, "{}"},
        RouteCase{"two_scalars_are_not_one_value", "%xt%abc%1%0%1 2%", true, 1, 0, "{}"},
        RouteCase{"malformed_object", "%xt%abc%1%0%{\"a\":%", true, 1, 0, "{}"},
        RouteCase{"trailing_fields_after_json_ignored", "%xt%abc%1%0%{\"a\":1}%9%9%", true, 1, 0, "{\"a\":1}"},
        RouteCase{"percent_inside_payload_string", "%xt%abc%1%0%[\"5%\"]%", true, 1, 0, "[\"5%\"]"},
        RouteCase{"code_453_is_success", "%xt%abc%1%453%%", true, 1, 453, "{}"},
        RouteCase{"code_114_is_rejection", "%xt%abc%1%114%%", true, 1, 114, std::nullopt},
        RouteCase{"status_0_is_rejection", "%xt%abc%0%0%[1]%", true, 0, 0, std::nullopt},
        RouteCase{"signed_fields", "%xt%abc%+1%-0%7%", true, 1, 0, "7"},
        RouteCase{"negative_error_code", "%xt%abc%1%-5%%", true, 1, -5, std::nullopt},
        // An error field too large for 32 bits is not an integer: it becomes the payload.
        RouteCase{"overflowing_error_field", "%xt%abc%1%2147483648%%", true, 1, 0, "2147483648"},
        RouteCase{"no_f2", "%xt%abc%", false},
        RouteCase{"neither_layout", "%xt%abc%x%y%", false},
        RouteCase{"status_overflow", "%xt%abc%99999999999%0%", false},
        RouteCase{"not_a_handler_command", "%xt%abd%1%0%[1]%", false},
        RouteCase{"xml_system_message", "<msg t='sys'><body action='x' r='0'></body></msg>", false},
        RouteCase{"short_text", "%xt", false},
        RouteCase{"prefix_case_matters", "%XT%abc%1%0%%", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The %xt% reading.

TEST(ParseXt, PayloadKeepsEveryLaterPercent) {
  // The payload runs from the first byte after the error field to the end of the text, keeping
  // every later separator and the closing percent.
  auto m = parse_xt("%xt%cmd%1%0%a%b%c%d%e%f%g%h%");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->command, "cmd");
  EXPECT_EQ(m->payload, "a%b%c%d%e%f%g%h%");
}

// Field 2, Cmd, is not an integer and field 3 is, so Cmd is the command. parse_xt keeps its case;
// the routing table shows dispatch lower-casing it afterwards.
TEST(ParseXt, LayoutBTakesTheFieldAfterTheZone) {
  auto m = parse_xt("%xt%zone%Cmd%1%453%{}%");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->command, "Cmd");
  EXPECT_EQ(m->status, 1);
  EXPECT_EQ(m->error_code, 453);
  EXPECT_EQ(m->payload, "{}%");
}

// The field cut checked against a slow, obviously right reading: split on every "%", where a
// closing "%" opens no field, and the payload is everything from its field's first byte on.
std::optional<XtMessage> reference_parse(std::string_view text) {
  if (text.size() < 4 || text.substr(0, 4) != "%xt%") return std::nullopt;
  std::vector<std::pair<std::size_t, std::string>> fields;  // (start, text)
  std::size_t start = 1;
  // Cutting starts after the leading percent, so fields[0] is "xt". An empty field between two
  // separators is kept, but the position after a closing percent opens none. For example,
  // "%xt%a%%1%" gives xt, a, "" and 1.
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '%') {
      if (start < text.size()) fields.emplace_back(start, std::string(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  // Accepts an optional sign and 1 to 11 digits, so stoll cannot overflow, then checks the int32
  // range. "2147483648" has 10 digits, parses, and fails the range check.
  auto as_int = [](const std::string& f) -> std::optional<std::int32_t> {
    std::size_t digits = (!f.empty() && (f[0] == '+' || f[0] == '-')) ? 1 : 0;
    if (f.size() == digits || f.size() - digits > 11) return std::nullopt;
    for (std::size_t i = digits; i < f.size(); ++i)
      if (!std::isdigit(static_cast<unsigned char>(f[i]))) return std::nullopt;
    long long v = std::stoll(f);
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(v);
  };
  auto has = [&](std::size_t i) { return i < fields.size(); };
  if (!has(2)) return std::nullopt;
  std::size_t command_at;
  XtMessage m;
  // Layout A when field 2 is an integer. Otherwise layout B when field 3 is, with the command one
  // field later. With neither, there is no message.
  if (auto s = as_int(fields[2].second)) {
    command_at = 1, m.status = *s;
  } else if (has(3) && as_int(fields[3].second)) {
    command_at = 2, m.status = *as_int(fields[3].second);
  } else {
    return std::nullopt;
  }
  m.command = text.substr(fields[command_at].first, fields[command_at].second.size());
  std::size_t payload_at = command_at + 2;
  // The field two after the command is the error code only when it is an integer; otherwise it
  // opens the payload. So "%xt%abc%1%[1,2]%" has the payload "[1,2]%".
  if (has(payload_at) && as_int(fields[payload_at].second)) m.error_code = *as_int(fields[payload_at++].second);
  if (has(payload_at)) m.payload = text.substr(fields[payload_at].first);
  return m;
}

TEST(ParseXt, AgreesWithASlowReadingOnRandomTexts) {
  // The fixed seed keeps failures reproducible. The alphabet holds four percent signs in 14
  // characters, so texts split into many short fields.
  std::mt19937 rng(20261212);
  const std::string alphabet = "%%%%xt01+-9A{}";
  int recognised = 0, layout_b = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text = "%xt%";
    std::size_t len = rng() % 24;
    for (std::size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    // One text in eight ends in INT32_MAX + 1, to reach the range check in both parsers.
    if (rng() % 8 == 0) text += "2147483648";
    auto fast = parse_xt(text);
    auto slow = reference_parse(text);
    ASSERT_EQ(fast.has_value(), slow.has_value()) << text;
    if (!fast) continue;
    ++recognised;
    // parse_xt's command points into text. In layout A it starts right after "%xt%", at offset 4,
    // so any other start counts as layout B.
    layout_b += fast->command.data() != text.data() + 4;
    ASSERT_EQ(fast->command, slow->command) << text;
    ASSERT_EQ(fast->status, slow->status) << text;
    ASSERT_EQ(fast->error_code, slow->error_code) << text;
    ASSERT_EQ(fast->payload, slow->payload) << text;
  }
  // The generator must reach both layouts often, or the comparison proves little.
  EXPECT_GT(recognised, 10000);
  EXPECT_GT(layout_b, 1000);
}

// ---------------------------------------------------------------------------------------------
// Waiters and handlers together.

TEST(DispatchWaiters, WaiterWithoutHandlerGetsTheReplyAndNoEventIsMade) {
  auto c = make_client();
  auto rx = add_waiter(*c, "getx");
  // The waiter's key is lower-case while the message says GetX, so matching uses the lower-cased
  // command. With no handler, the reply makes no event, and both counters return to 0.
  feed(*c, "%xt%GetX%1%0%{\"a\":1}%");
  auto reply = rx.try_take();
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<json::Value>(*reply), J("{\"a\":1}"));
  EXPECT_TRUE(drain_events(*c).empty());
  EXPECT_EQ(c->waiters.pending(), 0u);
  EXPECT_EQ(c->waiters.queued("getx"), 0u);
}

TEST(DispatchWaiters, WaiterAndHandlerBothGetTheValue) {
  auto c = make_client();
  c->handler_commands.replace({"both"});
  auto rx = add_waiter(*c, "both");
  feed(*c, "%xt%both%1%0%[7]%");
  auto reply = rx.try_take();
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<json::Value>(*reply), J("[7]"));
  auto events = drain_events(*c);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, J("[7]"));
}

TEST(DispatchWaiters, RejectionGoesOnlyToTheWaiterEvenForAHandlerCommand) {
  auto c = make_client();
  c->handler_commands.replace({"both"});
  auto rx = add_waiter(*c, "both");
  // 114 is not among the default ok codes, so the waiter receives RpcRejected with the status and
  // code. The handler gets nothing here, although without a waiter the routing table shows a
  // payload-less event.
  feed(*c, "%xt%both%1%114%[7]%");
  auto reply = rx.try_take();
  ASSERT_TRUE(reply);
  auto rejected = std::get<RpcRejected>(*reply);
  EXPECT_EQ(rejected.status, 1);
  EXPECT_EQ(rejected.error_code, 114);
  EXPECT_TRUE(drain_events(*c).empty());
}

TEST(DispatchWaiters, TwoWaitersAreAnsweredInRegistrationOrder) {
  auto c = make_client();
  auto first = add_waiter(*c, "abc");
  auto second = add_waiter(*c, "abc");
  // The first reply goes to the earlier waiter, so the later one has nothing until a second
  // message arrives.
  feed(*c, "%xt%abc%1%0%1%");
  EXPECT_FALSE(second.try_take());
  feed(*c, "%xt%abc%1%0%2%");
  EXPECT_EQ(std::get<json::Value>(*first.try_take()), json::Value(1));
  EXPECT_EQ(std::get<json::Value>(*second.try_take()), json::Value(2));
  EXPECT_EQ(c->waiters.pending(), 0u);
}

TEST(DispatchWaiters, AbandonedWaitersAreSkippedAndUncounted) {
  auto c = make_client();
  auto gone1 = add_waiter(*c, "abc");
  auto gone2 = add_waiter(*c, "abc");
  auto live = add_waiter(*c, "abc");
  // Resetting a Receiver abandons its waiter. Dispatch passes over both abandoned ones to the live
  // one, and none of them stays counted as pending.
  gone1.reset();
  gone2.reset();
  feed(*c, "%xt%abc%1%0%5%");
  EXPECT_EQ(std::get<json::Value>(*live.try_take()), json::Value(5));
  EXPECT_EQ(c->waiters.pending(), 0u);
}

TEST(DispatchWaiters, OnlyAbandonedWaitersAndAHandlerMakeAnEvent) {
  auto c = make_client();
  c->handler_commands.replace({"abc"});
  auto gone = add_waiter(*c, "abc");
  gone.reset();
  // With every waiter gone, the reply falls through to the handler as an ordinary event.
  feed(*c, "%xt%abc%1%0%5%");
  auto events = drain_events(*c);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, json::Value(5));
  EXPECT_EQ(c->waiters.pending(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Queues, counters and mirrors.

TEST(DispatchQueues, FullEventQueueDropsAndCounts) {
  auto c = make_client({.evt_qsize = 1});
  c->handler_commands.replace({"abc"});
  feed(*c, "%xt%abc%1%0%1%");
  // With room for one, the second event is refused and counted while the first stays queued.
  feed(*c, "%xt%abc%1%0%2%");
  EXPECT_EQ(c->dropped_events.load(), 1u);
  auto events = drain_events(*c);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, json::Value(1));
}

TEST(DispatchQueues, ABatchHandsEventsOverBeforeAReplyAndDropsWhatDoesNotFit) {
  auto c = make_client({.evt_qsize = 2});
  c->handler_commands.replace({"abc"});
  auto rx = add_waiter(*c, "getx");
  {
    InboundBatch batch(*c);
    batch.dispatch(make_text("%xt%abc%1%0%{\"n\":1}%"));
    batch.dispatch(make_text("%xt%getx%1%0%{\"r\":1}%"));
    // By the time a reply can be seen, every event that arrived before it is queued.
    ASSERT_TRUE(rx.try_take());
    auto before = drain_events(*c);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].payload, J("{\"n\":1}"));
    // The drain left the queue empty with room for two. By the batch's end n=2 and n=3 are queued
    // and n=4 is the one drop, so after[1] holds n=3.
    for (int n = 2; n <= 4; ++n) batch.dispatch(make_text("%xt%abc%1%0%{\"n\":" + std::to_string(n) + "}%"));
  }
  auto after = drain_events(*c);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].payload, J("{\"n\":3}"));
  EXPECT_EQ(c->dropped_events.load(), 1u);
}

TEST(DispatchQueues, HandlerChangesApplyFromTheNextMessageOfABatch) {
  auto c = make_client();
  c->handler_commands.replace({"abc"});
  {
    InboundBatch batch(*c);
    // Each dispatch reads the handler set as it is at that moment. Message 1 routes, 2 does not
    // after the switch to other, 3 does, and 4 does again, giving payloads 1, 3 and 4.
    batch.dispatch("%xt%abc%1%0%1%");
    c->handler_commands.replace({"other"});
    batch.dispatch("%xt%abc%1%0%2%");
    batch.dispatch("%xt%other%1%0%3%");
    c->handler_commands.replace({"abc", "other"});
    batch.dispatch("%xt%abc%1%0%4%");
  }
  std::vector<json::Value> payloads;
  for (auto& e : drain_events(*c)) payloads.push_back(*e.payload);
  EXPECT_EQ(payloads, (std::vector<json::Value>{json::Value(1), json::Value(3), json::Value(4)}));
}

TEST(DispatchQueues, ALongBatchHandsEventsOnAsItGoes) {
  // The queue has room for twice the batch limit, so nothing drops. kMaxBatchEvents dispatches
  // with the batch still open already leave that many events queued.
  auto c = make_client({.evt_qsize = 2 * InboundBatch::kMaxBatchEvents});
  c->handler_commands.replace({"abc"});
  InboundBatch batch(*c);
  for (std::size_t i = 0; i < InboundBatch::kMaxBatchEvents; ++i) batch.dispatch("%xt%abc%1%0%{\"a\":[1]}%");
  EXPECT_EQ(c->event_queue.size(), InboundBatch::kMaxBatchEvents);  // the consumer need not wait for the read's end
  auto events = drain_events(*c);
  EXPECT_EQ(events.back().payload, J("{\"a\":[1]}"));
}

TEST(DispatchQueues, AWaiterRegisteredDuringABatchGetsTheNextReply) {
  auto c = make_client();
  InboundBatch batch(*c);
  batch.dispatch("%xt%getx%1%0%1%");  // nobody waits: dropped
  // A waiter registered after that message still gets the next reply within the same open batch.
  auto rx = add_waiter(*c, "getx");
  batch.dispatch("%xt%getx%1%0%2%");
  auto reply = rx.try_take();
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<json::Value>(*reply), json::Value(2));
}

TEST(DispatchQueues, EmptyOkCodesMakeEveryRoutedMessageARejection) {
  // With no ok codes, even error code 0 counts as a rejection, so the routed event has no payload.
  auto c = make_client({.ok_error_codes = {}});
  c->handler_commands.replace({"abc"});
  feed(*c, "%xt%abc%1%0%[1]%");
  auto events = drain_events(*c);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].payload.has_value());
}

TEST(DispatchQueues, RawMirrorStartsWithRawEnabledAndCountsOverflow) {
  auto c = make_client({.evt_qsize = 10});
  // Before raw_enabled is set, nothing is mirrored and nothing is counted as dropped.
  for (int i = 0; i < 5; ++i) feed(*c, "<early/>");
  EXPECT_EQ(c->raw_queue.size(), 0u);
  EXPECT_EQ(c->dropped_raw.load(), 0u);

  c->raw_enabled.store(true);
  std::vector<Text> sent;
  // With evt_qsize 10, the raw queue keeps ten of the fifteen and counts five drops. Each popped
  // Text is compared by pointer with the object that was dispatched.
  for (int i = 0; i < 15; ++i) {
    sent.push_back(make_text("%xt%m%1%0%" + std::to_string(i) + "%"));
    dispatch_inbound(*c, sent.back());
  }
  EXPECT_EQ(c->dropped_raw.load(), 5u);
  for (int i = 0; i < 10; ++i) {
    auto t = c->raw_queue.try_pop();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->get(), sent[i].get()) << "the mirror shares the received text";
  }
}

// A long message weighs its length in the event and raw queues: a few of them fill a queue's
// byte budget, and the rest are dropped (the events unparsed) and counted; what is taken makes
// room again, so the budget bounds what is held, not what goes through.
TEST(DispatchQueues, QueuesHoldAtMostTheirBudgetOfText) {
  auto c = make_client({.evt_qsize = 1000});
  c->handler_commands.replace({"big"});
  c->raw_enabled.store(true);
  // Each message is 20 << 20 bytes of 'a' plus its framing, so just over 20 MiB.
  const std::string big = "%xt%big%1%0%{\"s\":\"" + std::string(20 << 20, 'a') + "\"}%";
  for (int i = 0; i < 5; ++i) feed(*c, big);
  EXPECT_EQ(c->event_queue.size(), 3u);  // 3 x 20 MiB fit in 64 MiB, a fourth does not
  EXPECT_EQ(c->raw_queue.size(), 3u);
  EXPECT_EQ(c->dropped_events.load(), 2u);
  EXPECT_EQ(c->dropped_raw.load(), 2u);
  for (int round = 0; round < 20; ++round) {  // 400 MiB through the same budget
    ASSERT_TRUE(c->event_queue.try_pop());
    ASSERT_TRUE(c->raw_queue.try_pop());
    feed(*c, big);
  }
  EXPECT_EQ(c->dropped_events.load(), 2u);
  EXPECT_EQ(c->dropped_raw.load(), 2u);
  // After 20 pop-and-feed rounds no further drop has occurred, and each queue weighs exactly its
  // three held messages.
  EXPECT_EQ(c->event_queue.weight(), 3 * big.size());
  EXPECT_EQ(c->raw_queue.weight(), 3 * big.size());
}

TEST(DispatchQueues, RelayFeedReachesSubscribersWithEveryMessage) {
  auto c = make_client({.local_endpoint = true});
  ASSERT_TRUE(c->relay_feed);
  feed(*c, "<before-subscribe/>");
  // The subscriber sees only what arrives after subscribe: XML and %xt% text alike, in order, the
  // first as the very Text dispatched. Nothing is left after those two.
  auto sub = c->relay_feed->subscribe();
  Text xml = make_text("<msg t='sys'/>");
  dispatch_inbound(*c, xml);
  feed(*c, "%xt%abc%1%0%%");
  auto first = sub->try_recv();
  ASSERT_TRUE(first && std::holds_alternative<Text>(*first));
  EXPECT_EQ(std::get<Text>(*first).get(), xml.get());
  auto second = sub->try_recv();
  ASSERT_TRUE(second && std::holds_alternative<Text>(*second));
  EXPECT_EQ(*std::get<Text>(*second), "%xt%abc%1%0%%");
  EXPECT_FALSE(sub->try_recv());
}

// ---------------------------------------------------------------------------------------------
// Projections and hostile payloads.

class DispatchPayloads : public ::testing::Test {
 protected:
  void SetUp() override {
    c = make_client();
    // Both commands have handlers, so every message in these tests becomes an event to inspect.
    c->handler_commands.replace({"abc", "big"});
  }
  void project(std::string command, std::vector<std::string> paths) {
    // Builds the projection from dotted paths and sets it for one command; a build error fails the
    // test with its message.
    auto p = extract::build_projection(paths);
    ASSERT_TRUE(p) << p.error().message();
    c->projections.set(command, *p);
  }
  json::Value one_payload() {
    auto events = drain_events(*c);
    EXPECT_EQ(events.size(), 1u);
    // A missing event or a rejection yields a default json::Value, so the comparison fails instead
    // of dereferencing an empty payload.
    return events.empty() || !events[0].payload ? json::Value() : *events[0].payload;
  }
  std::shared_ptr<ClientShared> c;
};

TEST_F(DispatchPayloads, ProjectionKeepsOnlyTheListedFieldsForEventsAndReplies) {
  // Registered as "BIG" yet applied to big messages, so the projection lookup ignores case.
  project("BIG", {"units.id", "time"});
  // Within units, each object keeps only id and the bare 3 passes through unchanged; time is kept
  // and junk is dropped.
  feed(*c, R"(%xt%big%1%0%{"units":[{"id":1,"hp":9},{"id":2,"hp":8},3],"time":5,"junk":{"x":[1]}}%)");
  EXPECT_EQ(one_payload(), J(R"({"units":[{"id":1},{"id":2},3],"time":5})"));

  auto rx = add_waiter(*c, "big");
  feed(*c, R"(%xt%big%1%0%[{"time":1,"other":2}]%)");
  // Replies to waiters are projected the same way as events.
  EXPECT_EQ(std::get<json::Value>(*rx.try_take()), J(R"([{"time":1}])"));
  drain_events(*c);
}

TEST_F(DispatchPayloads, ProjectionAppliesOnlyToObjectAndArrayPayloads) {
  project("big", {"a"});
  feed(*c, "%xt%big%1%0%42%");
  // A scalar payload is left whole even though the projection lists a field.
  EXPECT_EQ(one_payload(), json::Value(42));
  feed(*c, "%xt%big%1%0% {\"a\":1}%");  // not starting with a bracket: the plain rule applies
  EXPECT_EQ(one_payload(), J("{\"a\":1}"));
  feed(*c, "%xt%abc%1%0%{\"a\":1,\"b\":2}%");  // another command is untouched
  EXPECT_EQ(one_payload(), J("{\"a\":1,\"b\":2}"));
}

TEST_F(DispatchPayloads, MalformedProjectedPayloadBecomesAnEmptyObject) {
  project("big", {"a"});
  // A malformed payload under a projection becomes {}, as it does without one.
  feed(*c, "%xt%big%1%0%{\"a\":1,\"b\":[}%");
  EXPECT_EQ(one_payload(), J("{}"));
}

TEST_F(DispatchPayloads, DeepNestingFailsLikeAnyMalformedPayloadAndLaterMessagesFlow) {
  constexpr std::size_t kDepth = 100000;
  // 100000 levels of nesting, once as arrays and once as objects. Both are expected to fail like
  // malformed text and yield {}.
  std::string arrays = "%xt%abc%1%0%" + std::string(kDepth, '[') + std::string(kDepth, ']') + "%";
  std::string objects = "%xt%abc%1%0%";
  for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kDepth, '}') + "%";

  feed(*c, arrays);
  EXPECT_EQ(one_payload(), J("{}"));
  feed(*c, objects);
  EXPECT_EQ(one_payload(), J("{}"));

  project("big", {"a"});
  // substr(7) drops the seven characters "%xt%abc", giving the same nested payload under command
  // big, which now has a projection.
  feed(*c, "%xt%big" + arrays.substr(7));
  EXPECT_EQ(one_payload(), J("{}"));
  feed(*c, "%xt%big" + objects.substr(7));
  EXPECT_EQ(one_payload(), J("{}"));

  // A normal message afterwards still arrives intact, so the deeply nested ones leave nothing
  // behind.
  feed(*c, "%xt%abc%1%0%[1,2]%");
  EXPECT_EQ(one_payload(), J("[1,2]"));
}

}  // namespace
