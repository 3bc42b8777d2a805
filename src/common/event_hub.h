#pragma once
// The change-event hub: publishers queue change events, and one delivery
// thread hands each batch to the attached observers (the web sessions) about
// half a second after the batch's first event. Base-status events of one base
// that pile up in a batch are merged so that only the newest is delivered.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/json_writer.h"
#include "common/value.h"

namespace vel {

// Event type codes.
namespace event {
inline constexpr int64_t AddBase = 0;
inline constexpr int64_t RemoveBase = 1;
inline constexpr int64_t UpdateBase = 2;
inline constexpr int64_t AddSeries = 3;
inline constexpr int64_t RemoveSeries = 4;
inline constexpr int64_t UpdateSeries = 5;
inline constexpr int64_t AddUser = 6;
inline constexpr int64_t RemoveUser = 7;
inline constexpr int64_t UpdateUser = 8;
inline constexpr int64_t UpdateProps = 9;
inline constexpr int64_t BaseStatus = 10;
inline constexpr int64_t AddTask = 11;
inline constexpr int64_t RemoveTask = 12;
inline constexpr int64_t UpdateTask = 13;
inline constexpr int64_t TaskStatus = 14;
inline constexpr int64_t BaseRepairStatus = 15;
inline constexpr int64_t AddSchedule = 16;
inline constexpr int64_t RemoveSchedule = 17;
inline constexpr int64_t UpdateSchedule = 18;
inline constexpr int64_t AddGroup = 19;
inline constexpr int64_t UpdateGroup = 20;
inline constexpr int64_t RemoveGroup = 21;
inline constexpr int64_t AddGroupTags = 22;
inline constexpr int64_t RemoveGroupTags = 23;
inline constexpr int64_t SetBaseTransit = 24;
inline constexpr int64_t RemoveBaseTransit = 25;
inline constexpr int64_t SetSeriesTransit = 26;
inline constexpr int64_t RemoveSeriesTransit = 27;
inline constexpr int64_t CustomEvent = 2000;
}  // namespace event

// The packet of a change event and of a web reply. All five keys are always
// written, in the order cmd, id, p, code, desc; "p" is null when not made.
struct OutPacketT {
  std::string Command;      // "cmd"
  std::string Id;           // "id"
  std::optional<ValueMap> Param;  // "p"
  int64_t Code = 0;         // "code"
  std::string Description;  // "desc"
  friend bool operator==(const OutPacketT&, const OutPacketT&) = default;
};
void WriteJson(JsonWriter& w, const OutPacketT& p);

// The hub's own packet form, the only one that is merged per base (when it is
// of type BaseStatus and its p holds a text "baseName" and an integer
// "status"). Written as JSON exactly like an OutPacketT.
struct EventPacketT {
  OutPacketT Packet;
  friend bool operator==(const EventPacketT&, const EventPacketT&) = default;
};

// A payload already encoded as one JSON value (a web reply published as its
// command's event): shared, so every observer writes the same bytes.
struct RawJsonT {
  std::shared_ptr<const std::string> Json;
  friend bool operator==(const RawJsonT& a, const RawJsonT& b) {
    return a.Json == b.Json || (a.Json && b.Json && *a.Json == *b.Json);
  }
};

// An event's payload: an ordinary packet, the hub's packet, a client map, or
// encoded JSON.
using EventPayload = std::variant<OutPacketT, EventPacketT, ValueMap, RawJsonT>;
void WriteJson(JsonWriter& w, const EventPayload& p);

// The payload of a base-status event: p = {"baseName": name, "status": status}.
EventPayload MakeBaseStatusEvent(std::string baseName, int64_t status);

struct EventT {
  int64_t Type = 0;     // "type"
  EventPayload Event;   // "event"
};
// {"type": ..., "event": ...}
void WriteJson(JsonWriter& w, const EventT& e);

struct EventHubOptions {
  // Delay from a batch's first event to its delivery.
  std::chrono::milliseconds batchDelay{500};
  // More queued events than this are delivered at once.
  size_t earlyCount = 1000;
  // Manual mode (tests): no delivery thread; the owner calls DeliverIfDue,
  // and `now` (when set) is the clock that decides. The thread always runs on
  // the steady clock.
  bool manual = false;
  std::function<std::chrono::steady_clock::time_point()> now;
  // More bytes of queued encoded events (RawJsonT) than this are delivered
  // at once too: an event of a base record carries the base's whole table
  // of transit values, and a burst of them within one delay held a copy each.
  size_t earlyBytes = size_t{64} << 20;
};

// Every operation takes the hub lock, and observers are called while it is
// held: deliveries and publishes are serialised, a slow observer delays every
// publisher, and an observer must not call the hub (the lock is not
// recursive) nor wait for a lock a publisher may hold. Lock order: registry,
// base, status, hub, then a session's socket lock.
class EventSystemT {
 public:
  // An observer receives a list valid only during the call and a flag: true
  // for the merged base-status list, false for every other delivery. It must
  // not throw (a throw is swallowed).
  using Observer = std::function<void(const std::vector<EventT>&, bool)>;

  EventSystemT() : EventSystemT(EventHubOptions{}) {}
  explicit EventSystemT(EventHubOptions opt);
  // Stops the delivery thread; events still queued are dropped.
  ~EventSystemT();
  EventSystemT(const EventSystemT&) = delete;
  EventSystemT& operator=(const EventSystemT&) = delete;

  // Keys run 0, 1, 2 ... up to 2147483646, then wrap to 0, skipping keys
  // still attached. A detached key is not reused before the wrap.
  int64_t Attach(Observer f);
  void Detach(int64_t key);

  // Queues an event for the next batch (key is not used: every observer gets
  // every event); a base-status EventPacketT replaces the pending status of
  // its base instead. Starts the batch's delay when none is pending.
  void Publish(int64_t type, EventPayload ev, int64_t key = -1);
  // Deliver one event at once, with the flag false, without queueing: to
  // every observer, or to the one under key (nothing when none is).
  void SendAllNow(int64_t type, EventPayload ev);
  void Send(int64_t type, EventPayload ev, int64_t key);

  // The hub lock itself; no hub operation may be called while holding it.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // Manual mode: delivers the batch when its delay has passed or more than
  // earlyCount events are queued; returns whether it did.
  bool DeliverIfDue();
  // Inside an observer call (under the hub lock): the number of the delivery
  // in progress. Every observer called with one list gets the same number and
  // each list handed out (a batch, its merged status list, a single send) has
  // a number of its own, so observers may share one encoding of a list.
  uint64_t DeliveryNumber() const { return delivery_; }
  // Tests: the next key Attach tries.
  void SetNextKeyForTest(int64_t key);

 private:
  static constexpr int64_t kLastKey = 2147483646;

  std::chrono::steady_clock::time_point Now() const;
  bool DueLocked() const;
  void DeliverLocked();
  void CallOne(const Observer& f, const std::vector<EventT>& list, bool flag);
  void Run();

  const EventHubOptions opt_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, Observer> observers_;
  int64_t count_ = 0;
  std::vector<EventT> events_;
  size_t eventBytes_ = 0;  // encoded bytes in events_
  std::map<std::string, EventT, std::less<>> sessionBases_;
  std::vector<EventT> statusList_;  // storage reused between batches
  std::vector<EventT> one_;         // the single event of SendAllNow/Send
  std::chrono::steady_clock::time_point timeToSent_{};
  uint64_t delivery_ = 0;  // of the list being handed out; under mu_
  bool loopRun_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// The process-wide hub, global as the one stream every session observes. Never destroyed, so that exit never
// waits on its delivery thread.
EventSystemT& Event();

}  // namespace vel
