/*
 * Runs the event hub against recorded deliveries. Most cases use a manual hub on a hand-moved
 * clock: they attach observers, publish, advance now_, call DeliverIfDue, then check the lists
 * each observer was given. Nothing queued goes out between those calls, so the state of a batch
 * can be checked to the millisecond and to the event. The last case runs the hub's own thread on
 * the real clock and so shares its results under a mutex. The JSON cases check the exact text
 * written for events and packets.
 */
#include "common/event_hub.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One call of an observer. The list is copied because the observer only gets a reference to it;
// flag is true for the list of merged base statuses.
struct Call {
  bool flag;
  std::vector<EventT> events;
};

// A hub without its thread, on a clock the test moves.
class ManualHub : public ::testing::Test {
 protected:
  ManualHub() : hub_(Options()) {}
  EventHubOptions Options() {
    EventHubOptions o;
    o.manual = true;
    // Reads now_ through this on each call, so advancing now_ in a test moves the hub's time too.
    o.now = [this] { return now_; };
    return o;
  }
  // Returns the key Attach gave, for Send and Detach. The vector is captured by reference and must
  // live as long as the hub may deliver to it.
  int64_t Record(std::vector<Call>& calls) {
    return hub_.Attach([&calls](const std::vector<EventT>& l, bool f) { calls.push_back({f, l}); });
  }
  static OutPacketT Packet(ValueMap p) {
    OutPacketT o;
    o.Param = std::move(p);
    return o;
  }
  // For events that hold an EventPacketT with an integer status; std::get throws on any other
  // kind.
  static int64_t StatusOf(const EventT& e) {
    return *std::get<EventPacketT>(e.Event).Packet.Param->at("status").If<int64_t>();
  }

  // Declared before hub_, so it is initialised before the hub can ask for the time and outlives
  // it.
  Clock::time_point now_{};
  EventSystemT hub_;
};

// Eight events go in. The first four shrink to two, a with its last status 3 and b with 7; the
// other four keep their publishing order in the second call.
TEST_F(ManualHub, BaseStatusEventsMergePerBaseAndComeFirst) {
  std::vector<Call> calls;
  Record(calls);
  hub_.Publish(event::BaseStatus, MakeBaseStatusEvent("a", 1), -1);
  hub_.Publish(event::BaseStatus, MakeBaseStatusEvent("b", 7), -1);
  hub_.Publish(event::BaseStatus, MakeBaseStatusEvent("a", 2), -1);
  hub_.Publish(event::BaseStatus, MakeBaseStatusEvent("a", 3), -1);
  // Look alike, but never merged: another type, an ordinary packet, a text status.
  hub_.Publish(event::TaskStatus, MakeBaseStatusEvent("a", 4), -1);
  hub_.Publish(event::BaseStatus, Packet({{"baseName", Value::Str("a")}, {"status", Value::I64(5)}}), -1);
  EventPacketT textStatus{Packet({{"baseName", Value::Str("a")}, {"status", Value::Str("6")}})};
  hub_.Publish(event::BaseStatus, textStatus, -1);
  hub_.Publish(event::CustomEvent, ValueMap{{"k", Value::Str("v")}}, -1);

  now_ += 499ms;
  // The delay ends at exactly 500 ms: 499 ms is too early, one more is enough.
  EXPECT_FALSE(hub_.DeliverIfDue());
  EXPECT_TRUE(calls.empty());
  now_ += 1ms;
  EXPECT_TRUE(hub_.DeliverIfDue());

  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].flag);
  ASSERT_EQ(calls[0].events.size(), 2u);
  std::vector<int64_t> merged{StatusOf(calls[0].events[0]), StatusOf(calls[0].events[1])};
  // Sorted because the order of bases within the merged list is not fixed by this test.
  std::sort(merged.begin(), merged.end());
  EXPECT_EQ(merged, (std::vector<int64_t>{3, 7}));

  EXPECT_FALSE(calls[1].flag);
  ASSERT_EQ(calls[1].events.size(), 4u);
  EXPECT_EQ(calls[1].events[0].Type, event::TaskStatus);
  EXPECT_TRUE(std::holds_alternative<OutPacketT>(calls[1].events[1].Event));
  EXPECT_EQ(std::get<EventPacketT>(calls[1].events[2].Event), textStatus);
  EXPECT_EQ(calls[1].events[3].Type, event::CustomEvent);
  EXPECT_FALSE(hub_.DeliverIfDue());  // nothing left
}

// Each observer gets its pair of calls even when no event is left for the second one. The reverse
// does not hold: without status events there is a single call.
TEST_F(ManualHub, OnlyStatusEventsStillGiveAnEmptySecondCall) {
  std::vector<Call> a, b;
  Record(a);
  Record(b);
  hub_.Publish(event::BaseStatus, MakeBaseStatusEvent("x", 1), -1);
  now_ += 500ms;
  ASSERT_TRUE(hub_.DeliverIfDue());
  for (auto* calls : {&a, &b}) {
    ASSERT_EQ(calls->size(), 2u);
    EXPECT_TRUE((*calls)[0].flag);
    EXPECT_EQ((*calls)[0].events.size(), 1u);
    EXPECT_FALSE((*calls)[1].flag);
    EXPECT_TRUE((*calls)[1].events.empty());
  }
}

TEST_F(ManualHub, MoreThanTheEarlyCountDeliversAtOnce) {
  std::vector<Call> calls;
  Record(calls);
  // The clock stands still here, so only the count can make the batch due: 1000 events still wait,
  // the 1001st releases them all.
  for (int i = 0; i < 1000; ++i) hub_.Publish(event::UpdateSeries, OutPacketT{}, -1);
  EXPECT_FALSE(hub_.DeliverIfDue());
  hub_.Publish(event::UpdateSeries, OutPacketT{}, -1);
  ASSERT_TRUE(hub_.DeliverIfDue());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].events.size(), 1001u);

  // The next event starts a new batch with its own delay.
  now_ += 10s;
  // Published after 10 idle seconds and still not due 499 ms later: the delay runs from this
  // event, not from the last delivery.
  hub_.Publish(event::UpdateSeries, OutPacketT{}, -1);
  now_ += 499ms;
  EXPECT_FALSE(hub_.DeliverIfDue());
  now_ += 1ms;
  EXPECT_TRUE(hub_.DeliverIfDue());
  EXPECT_EQ(calls.size(), 2u);
}

// Each event of a base's record carries its whole table of transit values:
// a client that set a large one and then many small ones queued one copy of
// the table per set until the delay ran out.
TEST_F(ManualHub, MoreThanTheEarlyBytesOfEncodedEventsDeliversAtOnce) {
  std::vector<Call> calls;
  Record(calls);
  // All events share this one string of 1,048,576 bytes, yet each counts in full: 64 of them make
  // 64 MiB and wait, the 65th goes over.
  const auto mib = std::make_shared<const std::string>(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) hub_.Publish(event::SetBaseTransit, RawJsonT{mib}, -1);
  EXPECT_FALSE(hub_.DeliverIfDue());
  hub_.Publish(event::SetBaseTransit, RawJsonT{mib}, -1);
  ASSERT_TRUE(hub_.DeliverIfDue());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].events.size(), 65u);

  // The count starts again with the next batch.
  hub_.Publish(event::SetBaseTransit, RawJsonT{mib}, -1);
  // A byte count carried over from the last batch would make this one due at once.
  EXPECT_FALSE(hub_.DeliverIfDue());
}

TEST_F(ManualHub, DirectSendsBypassTheQueue) {
  std::vector<Call> a, b;
  const int64_t ka = Record(a);
  Record(b);
  hub_.Publish(event::AddBase, OutPacketT{}, -1);
  // Arrives during the call, at the holder of ka alone. Though its type is BaseStatus, it comes
  // with flag false, as direct sends skip the merging.
  hub_.Send(event::BaseStatus, MakeBaseStatusEvent("x", 1), ka);
  hub_.Send(event::BaseStatus, MakeBaseStatusEvent("x", 1), 99);  // no such key: nothing
  ASSERT_EQ(a.size(), 1u);
  EXPECT_FALSE(a[0].flag);
  EXPECT_EQ(a[0].events[0].Type, event::BaseStatus);
  EXPECT_TRUE(b.empty());

  // One call per observer, without flushing the queue: b's first event is this one, not the
  // AddBase published earlier.
  hub_.SendAllNow(event::BaseRepairStatus, OutPacketT{});
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_FALSE(b[0].flag);
  EXPECT_EQ(b[0].events[0].Type, event::BaseRepairStatus);

  now_ += 500ms;
  ASSERT_TRUE(hub_.DeliverIfDue());  // the queued event is still there
  EXPECT_EQ(b.back().events[0].Type, event::AddBase);
}

TEST_F(ManualHub, ObserversOfOneListShareItsDeliveryNumber) {
  std::vector<std::pair<uint64_t, bool>> seen;
  for (int i = 0; i < 2; ++i)
    hub_.Attach([&](const std::vector<EventT>&, bool f) { seen.emplace_back(hub_.DeliveryNumber(), f); });
  hub_.Publish(event::BaseStatus, MakeBaseStatusEvent("b", 1));
  hub_.Publish(event::CustomEvent, RawJsonT{std::make_shared<const std::string>("{\"a\":1}")});
  now_ += 1s;
  ASSERT_TRUE(hub_.DeliverIfDue());
  hub_.SendAllNow(event::CustomEvent, ValueMap{});
  // Entries 0 and 1 are the first observer's two lists, 2 and 3 the second's, 4 and 5 the direct
  // send. Equal numbers mean the same list, so 0 matches 2 but not 1.
  ASSERT_EQ(seen.size(), 6u);
  // status list, events list per observer; then the single send
  EXPECT_EQ(seen[0].first, seen[2].first);
  EXPECT_EQ(seen[1].first, seen[3].first);
  EXPECT_NE(seen[0].first, seen[1].first);
  EXPECT_EQ(seen[4].first, seen[5].first);
  EXPECT_NE(seen[4].first, seen[1].first);
  JsonWriter w;
  // Raw JSON goes into the event field as it stands, not as a quoted string.
  WriteJson(w, EventT{9, RawJsonT{std::make_shared<const std::string>("{\"a\":1}")}});
  EXPECT_EQ(w.str(), R"({"type":9,"event":{"a":1}})");
}

TEST_F(ManualHub, KeysAreNotReusedAndSkipLiveOnesAfterTheWrap) {
  std::vector<Call> a, b, c;
  EXPECT_EQ(Record(a), 0);
  EXPECT_EQ(Record(b), 1);
  hub_.Detach(0);
  // Key 0 is free again, but keys keep counting up until the wrap.
  EXPECT_EQ(Record(c), 2);
  hub_.Send(event::AddUser, OutPacketT{}, 1);
  EXPECT_EQ(b.size(), 1u);
  EXPECT_TRUE(a.empty());

  // The key after 2147483646 is 0. The search then passes over 1 and 2, held by b and c, and
  // settles on 3.
  hub_.SetNextKeyForTest(2147483646);
  std::vector<Call> d, e;
  EXPECT_EQ(Record(d), 2147483646);
  EXPECT_EQ(Record(e), 0);  // 0 was detached: free again after the wrap
  std::vector<Call> f;
  EXPECT_EQ(Record(f), 3);  // 1 and 2 are still attached
  hub_.Send(event::AddUser, OutPacketT{}, 1);
  EXPECT_EQ(b.size(), 2u);  // the old holder of key 1 still gets its events
  EXPECT_TRUE(f.empty());
}

TEST(EventJson, PacketsWriteAllFiveKeysInOrder) {
  JsonWriter w;
  WriteJson(w, EventT{event::BaseStatus, MakeBaseStatusEvent("a<b", 1)});
  EXPECT_EQ(w.Take(),
            R"({"type":10,"event":{"cmd":"","id":"","p":{"baseName":"a\u003cb","status":1},"code":0,"desc":""}})");
  OutPacketT reply{"getInfo", "7", std::nullopt, 11001, "bad"};
  // A packet written by itself has no type and event wrapper. Its missing Param becomes null,
  // while the empty map set below becomes {}.
  WriteJson(w, reply);
  EXPECT_EQ(w.Take(), R"({"cmd":"getInfo","id":"7","p":null,"code":11001,"desc":"bad"})");
  reply.Param.emplace();
  WriteJson(w, EventT{event::CustomEvent, reply});
  EXPECT_EQ(w.Take(), R"({"type":2000,"event":{"cmd":"getInfo","id":"7","p":{},"code":11001,"desc":"bad"}})");
  WriteJson(w, EventT{event::CustomEvent, ValueMap{{"k", Value::F64(1.5)}}});
  EXPECT_EQ(w.Take(), R"({"type":2000,"event":{"k":1.5}})");
}

// The real delivery thread on the real clock.
TEST(EventHubThread, EventsOfABurstArriveInOneBatchAfterTheDelay) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Clock::time_point, size_t>> batches;
  EventSystemT hub;  // after what its observer uses: it stops first
  hub.Attach([&](const std::vector<EventT>& l, bool flag) {
    if (flag) return;
    // Runs on the hub's thread while the test thread reads batches, hence the lock.
    std::lock_guard lk(mu);
    batches.emplace_back(Clock::now(), l.size());
    cv.notify_all();
  });
  auto waitFor = [&](size_t n) {
    std::unique_lock lk(mu);
    // The predicate also covers a batch that arrived before the wait began. The 10 s limit turns a
    // stuck hub into a failure instead of a hang.
    return cv.wait_for(lk, 10s, [&] { return batches.size() >= n; });
  };

  // Taken before the first publish, so the measured time cannot come out shorter than the delay.
  // The four events go out at about 0, 100, 200 and 300 ms, inside one delay.
  const auto first = Clock::now();
  for (int i = 0; i < 4; ++i) {
    if (i) std::this_thread::sleep_for(100ms);
    hub.Publish(event::UpdateTask, OutPacketT{}, -1);
  }
  ASSERT_TRUE(waitFor(1));
  {
    // Scoped so that the mutex is free again before waitFor locks it; holding it there would
    // deadlock.
    std::lock_guard lk(mu);
    EXPECT_EQ(batches[0].second, 4u);
    EXPECT_GE(batches[0].first - first, 500ms);
  }

  const auto second = Clock::now();
  hub.Publish(event::UpdateTask, OutPacketT{}, -1);  // the same thread serves the next batch
  ASSERT_TRUE(waitFor(2));
  // Declared after hub, so it is released before the hub is destroyed and cannot block an observer
  // call during the stop.
  std::lock_guard lk(mu);
  EXPECT_EQ(batches[1].second, 1u);
  EXPECT_GE(batches[1].first - second, 500ms);
}

}  // namespace
}  // namespace vel
