/*
 * Queues events under one mutex and hands them to observers in batches. Publish stores an event in
 * events_, or in sessionBases_ when it is a mergeable base status, and the first one sets loopRun_
 * and timeToSent_. Once DueLocked holds, Run, or DeliverIfDue in manual mode, calls DeliverLocked,
 * which empties both stores and clears loopRun_. SendAllNow and Send bypass the queue, so their
 * event can reach an observer ahead of ones published earlier. Methods ending in Locked expect the
 * caller to hold mu_.
 */
#include "common/event_hub.h"

namespace vel {
namespace {

void WriteMap(JsonWriter& w, const ValueMap& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.WriteValue(v);
  }
  w.EndObject();
}

// The base name when ev is a base-status event that is merged per base.
const std::string* StatusBaseName(int64_t type, const EventPayload& ev) {
  if (type != event::BaseStatus) return nullptr;
  const auto* p = std::get_if<EventPacketT>(&ev);
  if (!p || !p->Packet.Param) return nullptr;
  const ValueMap& m = *p->Packet.Param;
  auto name = m.find("baseName");
  auto status = m.find("status");
  if (name == m.end() || status == m.end() || !status->second.IsInteger()) return nullptr;
  // Points into ev, so it is valid only until the payload is moved; null when the name is not
  // text.
  return name->second.If<std::string>();
}

}  // namespace

void WriteJson(JsonWriter& w, const OutPacketT& p) {
  w.BeginObject();
  w.Key("cmd");
  w.String(p.Command);
  w.Key("id");
  w.String(p.Id);
  w.Key("p");
  if (p.Param) WriteMap(w, *p.Param);
  else w.Null();
  w.Key("code");
  w.Int(p.Code);
  w.Key("desc");
  w.String(p.Description);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const EventPayload& p) {
  if (const auto* o = std::get_if<OutPacketT>(&p)) WriteJson(w, *o);
  else if (const auto* e = std::get_if<EventPacketT>(&p)) WriteJson(w, e->Packet);
  else if (const auto* r = std::get_if<RawJsonT>(&p)) {
    if (r->Json) w.RawJson(*r->Json);
    else w.Null();
  } else WriteMap(w, std::get<ValueMap>(p));
}

void WriteJson(JsonWriter& w, const EventT& e) {
  w.BeginObject();
  w.Key("type");
  w.Int(e.Type);
  w.Key("event");
  WriteJson(w, e.Event);
  w.EndObject();
}

EventPayload MakeBaseStatusEvent(std::string baseName, int64_t status) {
  EventPacketT p;
  p.Packet.Param.emplace();
  p.Packet.Param->emplace("baseName", Value::Str(std::move(baseName)));
  p.Packet.Param->emplace("status", Value::I64(status));
  return p;
}

EventSystemT::EventSystemT(EventHubOptions opt) : opt_(std::move(opt)) {}

EventSystemT::~EventSystemT() {
  {
    // Setting the flag under the lock keeps Run from testing stop_ and then sleeping past the
    // notification; the lock is released before join because Run needs it to wake up.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::chrono::steady_clock::time_point EventSystemT::Now() const {
  return opt_.manual && opt_.now ? opt_.now() : std::chrono::steady_clock::now();
}

int64_t EventSystemT::Attach(Observer f) {
  std::lock_guard lk(mu_);
  int64_t key;
  do {
    // After 2147483646 the next candidate is 0; if 0 and 1 are still attached, the loop goes on to
    // 2.
    key = count_;
    count_ = key >= kLastKey ? 0 : key + 1;
  } while (observers_.contains(key));
  observers_.emplace(key, std::move(f));
  return key;
}

void EventSystemT::Detach(int64_t key) {
  std::lock_guard lk(mu_);
  observers_.erase(key);
}

void EventSystemT::SetNextKeyForTest(int64_t key) {
  std::lock_guard lk(mu_);
  count_ = key < 0 || key > kLastKey ? 0 : key;
}

void EventSystemT::Publish(int64_t type, EventPayload ev, int64_t) {
  std::lock_guard lk(mu_);
  if (const std::string* name = StatusBaseName(type, ev)) {
    auto it = sessionBases_.find(*name);
    if (it != sessionBases_.end()) it->second = EventT{type, std::move(ev)};
    else {
      // name points into ev, so the key is copied before ev is moved away.
      std::string key = *name;
      sessionBases_.emplace(std::move(key), EventT{type, std::move(ev)});
    }
  } else {
    if (const auto* raw = std::get_if<RawJsonT>(&ev); raw && raw->Json) eventBytes_ += raw->Json->size();
    events_.push_back(EventT{type, std::move(ev)});
  }
  if (!loopRun_) {
    timeToSent_ = Now();
    loopRun_ = true;
    // The thread starts with the first event and blocks on mu_ until this call returns.
    if (!opt_.manual && !thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.notify_one();
  } else if (events_.size() == opt_.earlyCount + 1 || eventBytes_ > opt_.earlyBytes) {
    // With the default earlyCount of 1000, the 1001st queued event wakes the thread before its
    // deadline; later ones need no second wake-up. Merged statuses count towards neither limit.
    cv_.notify_one();
  }
}

void EventSystemT::CallOne(const Observer& f, const std::vector<EventT>& list, bool flag) {
  if (!f) return;
  try {
    f(list, flag);
  } catch (...) {
    // An observer reports its own failures; one that throws must not end the
    // delivery thread.
  }
}

void EventSystemT::SendAllNow(int64_t type, EventPayload ev) {
  std::lock_guard lk(mu_);
  one_.clear();
  one_.push_back(EventT{type, std::move(ev)});
  ++delivery_;
  for (const auto& [key, f] : observers_) CallOne(f, one_, false);
  one_.clear();
}

void EventSystemT::Send(int64_t type, EventPayload ev, int64_t key) {
  std::lock_guard lk(mu_);
  auto it = observers_.find(key);
  if (it == observers_.end()) return;
  one_.clear();
  one_.push_back(EventT{type, std::move(ev)});
  ++delivery_;
  CallOne(it->second, one_, false);
  one_.clear();
}

bool EventSystemT::DueLocked() const {
  return events_.size() > opt_.earlyCount || eventBytes_ > opt_.earlyBytes || Now() - timeToSent_ >= opt_.batchDelay;
}

void EventSystemT::DeliverLocked() {
  statusList_.clear();
  for (auto& [name, e] : sessionBases_) statusList_.push_back(std::move(e));
  sessionBases_.clear();
  // Both numbers are taken before the loop, since each observer gets the two lists in turn: from
  // delivery_ 7, every observer sees 8 for the statuses and 9 for the events.
  const uint64_t statusNumber = ++delivery_, eventsNumber = ++delivery_;
  for (const auto& [key, f] : observers_) {
    delivery_ = statusNumber;
    if (!statusList_.empty()) CallOne(f, statusList_, true);
    delivery_ = eventsNumber;
    // Called even when events_ is empty, as it is when only statuses were pending.
    CallOne(f, events_, false);
  }
  delivery_ = eventsNumber;
  events_.clear();
  eventBytes_ = 0;
  statusList_.clear();
  loopRun_ = false;
}

bool EventSystemT::DeliverIfDue() {
  std::lock_guard lk(mu_);
  if (!loopRun_ || !DueLocked()) return false;
  DeliverLocked();
  return true;
}

void EventSystemT::Run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (!loopRun_) {
      cv_.wait(lk);
    } else if (!DueLocked()) {
      // The deadline is absolute, so an early or spurious wake-up does not lengthen the delay; the
      // loop tests everything again.
      cv_.wait_until(lk, timeToSent_ + opt_.batchDelay);
    } else {
      DeliverLocked();
    }
  }
}

EventSystemT& Event() {
  static EventSystemT* hub = new EventSystemT();  // leaked: see the header
  return *hub;
}

}  // namespace vel
