/*
 * Encodes a delivered list of events as one JSON array and reuses that text between sessions where
 * it can. For first looks for events that this session must see differently; with none it hands
 * over to shared, which keeps the last array under the hub's delivery number, otherwise it builds
 * a private array. The returned strings are immutable and reference-counted, so a caller may still
 * hold a frame after the cache has moved on to the next delivery.
 */
#include "web/ws/event_frames.h"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/json_writer.h"
#include "common/logger.h"

namespace vel::web {
namespace {

// Empty for anything that is not an integer, bool included, and for an unsigned value above
// INT64_MAX, which in_range rejects instead of letting it wrap negative.
std::optional<int64_t> IntegerOf(const Value& v) {
  std::optional<int64_t> out;
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<X> && !std::is_same_v<X, bool>) {
          if (std::in_range<int64_t>(x)) out = static_cast<int64_t>(x);
        }
      },
      v.storage());
  return out;
}

// The base a status event reports opened, when the session holds it.
const std::string* OwnOpened(const EventT& e, const CommandSessionT& s) {
  const auto* p = std::get_if<EventPacketT>(&e.Event);
  if (e.Type != event::BaseStatus || !p || !p->Packet.Param) return nullptr;
  const ValueMap& m = *p->Packet.Param;
  auto n = m.find("baseName"), st = m.find("status");
  if (n == m.end() || st == m.end()) return nullptr;
  const std::string* name = n->second.If<std::string>();
  // An empty optional compares unequal to 1, so a status that is no integer ends here too.
  if (!name || IntegerOf(st->second) != 1 || !s.HoldsBase(*name)) return nullptr;
  return name;
}

}  // namespace

std::shared_ptr<const std::string> EventFramesT::For(const std::vector<EventT>& list, bool flag,
                                                     const CommandSessionT& s) {
  // Filled only when flag is set, one entry per event, so own[i] belongs to list[i]; it is read
  // only once any is true. The pointers refer to strings inside list.
  std::vector<const std::string*> own;
  bool any = false;
  if (flag) {
    own.reserve(list.size());
    for (const EventT& e : list) {
      own.push_back(OwnOpened(e, s));
      any = any || own.back();
    }
  }
  if (!any) return shared(list);
  JsonWriter w;
  w.BeginArray();
  for (size_t i = 0; i < list.size(); ++i) {
    if (!own[i]) {
      WriteJson(w, list[i]);
      continue;
    }
    EventPacketT copy = std::get<EventPacketT>(list[i].Event);
    copy.Packet.Param = ValueMap{{"baseName", Value::Str(*own[i])}, {"status", Value::I64(3)}};
    WriteJson(w, EventT{list[i].Type, copy});
  }
  w.EndArray();
  if (w.error()) {
    VLOG_ERROR(w.error());
    return nullptr;
  }
  return std::make_shared<const std::string>(w.Take());
}

std::shared_ptr<const std::string> EventFramesT::shared(const std::vector<EventT>& list) {
  const uint64_t n = hub_.DeliveryNumber();
  std::lock_guard lk(mu_);
  // The test of frame_ matters before the first encoding, when number_ is still 0. A failed
  // encoding changes neither field, so the next session of that delivery tries again.
  if (frame_ && number_ == n) return frame_;
  JsonWriter w;
  w.BeginArray();
  for (const EventT& e : list) WriteJson(w, e);
  w.EndArray();
  if (w.error()) {
    VLOG_ERROR(w.error());
    return nullptr;
  }
  number_ = n;
  frame_ = std::make_shared<const std::string>(w.Take());
  return frame_;
}

}  // namespace vel::web
