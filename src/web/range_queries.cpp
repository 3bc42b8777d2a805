#include "web/range_queries.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "engine/base/quillbase.h"
#include "engine/registry/bases.h"
#include "engine/series/rec.h"
#include "web/lower_text.h"
#include "web/packet.h"
#include "web/series_access.h"

namespace vel::web {
namespace {

const std::string* First(const QueryMap& q, std::string_view key) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

std::string BaseName(const QueryMap& q) {
  const std::string* v = First(q, "baseName");
  std::string name = v ? *v : std::string();
  if (!name.empty() && name.front() == '"') name.erase(0, 1);
  if (!name.empty() && name.back() == '"') name.pop_back();
  return name;
}

// A decimal query value; missing gives `missing`, malformed the parser's text.
Result<int64_t> Decimal(const QueryMap& q, std::string_view key, std::string_view missing) {
  const std::string* v = First(q, key);
  if (!v) return Error::Text(std::string(missing));
  return ParseDecimal(*v);
}

// Bases the queries opened themselves, each held by one registry connection
// for kLease after its last query ends, so that paging does not open and
// close (and rewrite the index files of) the base for every page. A removal,
// move or repair gives an idle hold back at once (EndIdleUse); the reaper
// gives it back when the lease runs out. Never destroyed: its thread waits
// until the process ends.
class Leases {
 public:
  static constexpr auto kLease = std::chrono::seconds(10);
  using Clock = std::chrono::steady_clock;

  static Leases& Get() {
    static Leases* l = new Leases();
    return *l;
  }

  // Takes a use of the base's hold, connecting it when there is none.
  Error Acquire(const std::string& name, std::string_view remote) {
    std::unique_lock lk(mu_);
    for (;;) {
      auto it = list_.find(name);
      if (it == list_.end()) break;
      if (it->second.connecting) {
        cv_.wait(lk);
        continue;
      }
      ++it->second.uses;
      return {};
    }
    list_[name].connecting = true;
    held_.store(list_.size(), std::memory_order_release);
    lk.unlock();
    Error e = engine::Bases.Connect(name, -1, remote);
    lk.lock();
    auto it = list_.find(name);
    if (e) {
      list_.erase(it);
      held_.store(list_.size(), std::memory_order_release);
    } else {
      it->second.connecting = false;
      it->second.uses = 1;
    }
    cv_.notify_all();
    return e;
  }

  // Ends a use; the last one starts the lease.
  void Release(const std::string& name) {
    std::lock_guard lk(mu_);
    auto it = list_.find(name);
    if (it == list_.end() || --it->second.uses > 0) return;
    it->second.until = Clock::now() + kLease;
    if (!reaper_) {
      reaper_ = true;
      std::thread([this] { Reap(); }).detach();
    }
    cv_.notify_all();
  }

  bool Holds(std::string_view name) {
    // Every web command asks: no lock while no base is leased.
    if (held_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lk(mu_);
    return list_.find(name) != list_.end();
  }

  // Gives back the hold of the base when no query uses it.
  void EndIdle(std::string_view name) {
    {
      std::lock_guard lk(mu_);
      auto it = list_.find(name);
      if (it == list_.end() || it->second.connecting || it->second.uses > 0) return;
      list_.erase(it);
      held_.store(list_.size(), std::memory_order_release);
    }
    (void)engine::Bases.Disconnect(name, -1);
  }

 private:
  Leases() {
    engine::Bases.SetIdleRelease([](std::string_view name) { Get().EndIdle(name); });
  }

  void Reap() {
    std::unique_lock lk(mu_);
    for (;;) {
      Clock::time_point next = Clock::time_point::max();
      std::vector<std::string> done;
      const Clock::time_point now = Clock::now();
      for (auto it = list_.begin(); it != list_.end();) {
        const Hold& h = it->second;
        if (h.connecting || h.uses > 0) {
          ++it;
        } else if (h.until <= now) {
          done.push_back(it->first);
          it = list_.erase(it);
          held_.store(list_.size(), std::memory_order_release);
        } else {
          next = std::min(next, h.until);
          ++it;
        }
      }
      if (!done.empty()) {
        lk.unlock();
        for (const std::string& name : done) (void)engine::Bases.Disconnect(name, -1);
        lk.lock();
        continue;
      }
      if (next == Clock::time_point::max()) cv_.wait(lk);
      else cv_.wait_until(lk, next);
    }
  }

  struct Hold {
    bool connecting = false;
    int64_t uses = 0;
    Clock::time_point until{};
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Hold, std::less<>> list_;
  std::atomic<size_t> held_{0};  // list_'s size
  bool reaper_ = false;
};

// The base's engine for one query: a base without an engine is held by a
// lease of the queries (Leases), used for this query and kept a while.
class QueryEngine {
 public:
  ~QueryEngine() {
    db_.reset();
    if (leased_) Leases::Get().Release(name_);
  }
  Error Open(const engine::BasePtr& b, std::string_view remote) {
    name_ = b->Name();
    db_ = b->Db();
    if (!db_ || db_->IsClose()) {
      if (Error e = Leases::Get().Acquire(name_, remote)) return e;
      leased_ = true;
      db_ = b->Db();
      if (!db_ || db_->IsClose()) {
        // The hold outlived its engine (a shutdown closed every base):
        // open it again, keeping the one connection the hold counts.
        if (Error e = engine::Bases.Connect(name_, -1, remote)) return e;
        (void)engine::Bases.Disconnect(name_, -1);
        db_ = b->Db();
      }
    }
    if (!db_) return errs::BaseNotOpened;
    return {};
  }
  engine::Quillbase& operator*() const { return *db_; }
  engine::Quillbase* operator->() const { return db_.get(); }

 private:
  std::string name_;
  std::shared_ptr<engine::Quillbase> db_;
  bool leased_ = false;
};

Result<ApiReplyT> GetRange(const QueryMap& q, engine::BasePtr& base, QueryEngine& db) {
  Result<int64_t> id = Decimal(q, "serId", "incorrect serial id");
  if (!id) return id.error();
  Result<int64_t> min = Decimal(q, "timeMin", "incorrect min");
  if (!min) return min.error();
  Result<int64_t> max = Decimal(q, "timeMax", "incorrect max");
  if (!max) return max.error();
  Result<int64_t> dpi = Decimal(q, "dpi", "incorrect dpi");
  if (!dpi) return dpi.error();
  const engine::SeriesPtr s = engine::IsReservedId(*id) ? nullptr : db->FindSeries(*id);
  if (!s) return Error::Text("incorrect serial id");
  engine::RecWitchCP out;
  const engine::Deadline ctx = engine::Deadline::After(WebTimeout());
  engine::ReadParams rp;
  rp.min = *min, rp.max = *max, rp.dpi = *dpi, rp.conv = base->Converter.GetConverter(s->Type);
  if (Error e = db->GetRange(*id, rp, ctx, out)) return e;
  // Laid out once in a buffer sized to the page.
  JsonWriter w;
  w.Reserve(160 + (out.Recs ? out.Recs->size() : 0) * 64);
  engine::WriteJson(w, out);
  return ApiReplyT{w.Take(), true};
}

Result<ApiReplyT> GetBoundary(const QueryMap& q, QueryEngine& db) {
  Result<int64_t> id = Decimal(q, "serId", "incorrect serial id");
  if (!id) return id.error();
  // A series without a block index (or a reserved id) gets an empty body.
  if (engine::IsReservedId(*id)) return ApiReplyT{};
  Result<engine::Boundary> b = db->GetBoundary(*id);
  if (!b && b.error().Is(errs::IncorrectSeriesEmptyData)) return ApiReplyT{};
  if (!b) return b.error();
  JsonWriter w;
  WriteBoundary(w, *db, *b, 1);
  return ApiReplyT{w.Take(), true};
}

}  // namespace

bool LeaseHolds(std::string_view name) { return Leases::Get().Holds(name); }

ApiReplyT RunApiQuery(std::string_view name, const QueryMap& query, std::string_view remote) {
  const std::string which = ToLower(name);
  if (which != "getrange" && which != "getboundary") return {};
  Result<ApiReplyT> r = [&]() -> Result<ApiReplyT> {
    Result<engine::BasePtr> base = engine::Bases.Get(BaseName(query));
    if (!base) return base.error();
    QueryEngine db;
    if (Error e = db.Open(*base, remote)) return e;
    return which == "getrange" ? GetRange(query, *base, db) : GetBoundary(query, db);
  }();
  if (!r) return ApiReplyT{r.error().Text(), false};
  return std::move(*r);
}

}  // namespace vel::web
