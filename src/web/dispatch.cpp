/*
 * Turns a named request into a handler call, a reply and, for some commands, an event to the
 * sessions. The command table is filled once, at first use, and only read afterwards. RunRequest
 * looks the command up, checks the user's rights, runs the handler and hands the encoded reply to
 * the session, which must hear of the job's end on every path. FairPoolT shares worker threads
 * among clients: those with waiting jobs stand in a ring and give up one job a turn, all under one
 * mutex that is released while a job runs.
 */
#include "web/dispatch.h"

#include "common/errors.h"
#include "common/logger.h"
#include "engine/bases.h"
#include "web/base_cmds.h"
#include "web/data_cmds.h"
#include "web/group_cmds.h"
#include "web/props.h"
#include "web/schedule_cmds.h"
#include "web/search_cmds.h"
#include "web/series_cmds.h"
#include "web/task_cmds.h"
#include "web/user_cmds.h"

namespace vel::web {
namespace {

Error Ping(CommandCtx&) { return {}; }

Error Cancel(CommandCtx& c) {
  const std::string* id = TextParam(Object(c.req.Param), "id");
  const Error e = c.session.CancelJob(id ? *id : std::string_view{});
  c.reply.FillError(e);
  return e;
}

Error SendEvent(CommandCtx& c) {
  const ValueMap* p = Object(c.req.Param);
  // A request without parameters succeeds and publishes nothing; only a table without an event
  // object is refused.
  if (!p) return {};
  const ValueMap* ev = ObjectParam(p, "event");
  if (!ev) {
    c.reply.FillError(errs::BadPacket);
    return errs::BadPacket;
  }
  // Encoded once here: its size is bounded, counted against the session's
  // pace, and every session gets these bytes.
  JsonWriter w;
  // The lookup needs no check of its own, since ObjectParam has just found the key.
  w.WriteValue(p->find("event")->second);
  if (w.error() || w.str().size() > kMaxEventBytes) {
    c.reply.FillError(errs::BadPacket);
    return errs::BadPacket;
  }
  c.session.ChargeEvent(w.str().size());
  const int64_t type = NumberParam(p, "type").value_or(event::CustomEvent);
  c.hub.Publish(type, RawJsonT{std::make_shared<const std::string>(w.Take())});
  return {};
}

Error GetBaseList(CommandCtx& c) {
  auto list = engine::Bases.GetList();
  c.reply.PutWith("BaseList", [&](JsonWriter& w) {
    w.BeginArray();
    for (const auto& b : list) WriteJson(w, b->Props());
    w.EndArray();
  });
  return {};
}

// A null permission leaves a command open to every user, and event -1 means that RunRequest
// publishes nothing for it. A name added twice keeps the later entry.
CommandTableT MakeTable() {
  CommandTableT t;
  t.Add({"ping", nullptr, -1, EventWhen::Never, true, Ping});
  t.Add({"cancel", nullptr, -1, EventWhen::Never, true, Cancel});
  t.Add({"sendEvent", nullptr, -1, EventWhen::Never, false, SendEvent});
  t.Add({"getBaseList", nullptr, -1, EventWhen::Never, false, GetBaseList});
  AddPropCommands(t);
  AddBaseCommands(t);
  AddDataCommands(t);
  AddSearchCommands(t);
  AddSeriesCommands(t);
  AddTaskCommands(t);
  AddScheduleCommands(t);
  AddGroupCommands(t);
  AddUserCommands(t);
  return t;
}

std::shared_ptr<const std::string> BadPacketReply(const InPacketT& req) {
  ReplyT r(req.Command, req.Id);
  r.FillError(errs::BadPacket);
  Result<std::string> text = r.Encode();
  // If even this reply cannot be encoded, the result is an empty text, not a null pointer.
  return std::make_shared<const std::string>(text ? std::move(*text) : std::string());
}

}  // namespace

void CommandTableT::Add(CommandT c) {
  std::string name = c.name;
  list_[std::move(name)] = std::move(c);
}

const CommandT* CommandTableT::Find(std::string_view name) const {
  auto it = list_.find(name);
  return it == list_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTableT::Names() const {
  std::vector<std::string> out;
  out.reserve(list_.size());
  for (const auto& [name, c] : list_) out.push_back(name);
  return out;
}

CommandTableT& Commands() {
  static CommandTableT* table = new CommandTableT(MakeTable());  // read by threads until exit
  return *table;
}

void PublishReply(EventSystemT& hub, int64_t type, const ReplyT& reply) {
  Result<std::string> bytes = reply.Encode();
  if (!bytes) return;
  hub.Publish(type, RawJsonT{std::make_shared<const std::string>(std::move(*bytes))});
}

// An unknown name counts as quick, because it costs no more than a BadPacket reply.
bool IsQuick(const CommandTableT& table, std::string_view name) {
  const CommandT* c = table.Find(name);
  return !c || c->quick;
}

void RunRequest(const DispatchDeps& deps, SessionT& session, InPacketT& req, bool text,
                engine::CancelFlag cancel, uint64_t seq, bool defer) {
  // FinishJob is called on each way out, also where no reply is sent, as here and for a user who
  // no longer exists.
  if (session.Closed()) {
    session.FinishJob(req.Id, seq);
    return;
  }
  ReplyT reply(req.Command, req.Id);
  // The flags of the user's current record decide, not those at login.
  Result<server::LoginsT::UserPtr> user = deps.users.Get(session.User());
  if (!user) {
    session.FinishJob(req.Id, seq);
    return;
  }
  const CommandT* cmd = req.Refused ? nullptr : deps.table.Find(req.Command);  // refused: BadPacket
  Error err;
  if (!cmd) {
    reply.FillError(errs::BadPacket);
  } else if (cmd->perm && (!((*user)->Permission.*(cmd->perm)) || (*user)->Disabled)) {
    // A user disabled since the login keeps no right to change anything.
    // The refusal is the command's failure: it publishes nothing.
    err = errs::IncorrectAccesDenied;
    reply.FillError(err);
  } else {
    if (!cmd->flat) req.TreeParams();
    CommandCtx ctx{req, reply, session, **user, deps.hub, std::move(cancel)};
    err = cmd->fn(ctx);
  }
  std::shared_ptr<const std::string> bytes;
  if (Result<std::string> encoded = reply.Encode()) {
    bytes = ShareReply(std::move(*encoded));
  } else {
    VLOG_ERROR("parse out pack:", encoded.error());
    bytes = BadPacketReply(req);
  }
  // An unknown command leaves err empty, so it is the test of cmd that keeps it from publishing.
  if (cmd && cmd->event >= 0 &&
      (cmd->when == EventWhen::Always || (cmd->when == EventWhen::OnSuccess && !err))) {
    // The event carries the reply as sent; its bytes are shared, never changed.
    deps.hub.Publish(cmd->event, RawJsonT{bytes});
  }
  // bytes is moved away here, so this has to stay after the event, which shares the same text.
  session.FinishJob(req.Id, seq, std::move(bytes), text, defer);
}

// Both numbers are raised to at least 1. With perClient 0 no client would ever count as below its
// limit, and posted jobs would wait for good.
FairPoolT::FairPoolT(size_t threads, size_t perClient) : perClient_(std::max<size_t>(1, perClient)) {
  threads_.reserve(threads);
  for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) threads_.emplace_back([this] { Run(); });
}

FairPoolT::~FairPoolT() { Stop(); }

namespace {
thread_local const FairPoolT* tlsPool = nullptr;
}

// Needs mu_ held and a client that has a job and is not in the ring yet: Run takes the first job
// without looking whether there is one.
void FairPoolT::readyLocked(const std::shared_ptr<ClientT>& c) {
  c->ready_ = true;
  ready_.push_back(c);
}

void FairPoolT::Post(const std::shared_ptr<ClientT>& c, std::function<void()> job) {
  std::unique_lock lk(mu_);
  if (stop_) return;
  c->jobs_.push_back(std::move(job));
  // Already in the ring, or at its limit. In the second case Run puts the client back when a job
  // ends: with perClient 2, a third job waits for one of the two running.
  if (c->ready_ || c->active_ >= perClient_) return;
  readyLocked(c);
  // A worker posting from its job takes the next ready client itself once
  // its job returns; wake another only when more than that one waits.
  const bool self = tlsPool == this;
  if (idle_ > 0 && (!self || ready_.size() > 1)) {
    lk.unlock();
    cv_.notify_one();
  }
}

// With one worker and perClient 1, jobs A1, A2, A3 of one client and B1 of another, posted in that
// order, run as A1, B1, A2, A3.
void FairPoolT::Run() {
  tlsPool = this;
  std::unique_lock lk(mu_);
  for (;;) {
    while (!stop_ && ready_.empty()) {
      ++idle_;
      cv_.wait(lk);
      --idle_;
    }
    if (stop_) return;
    std::shared_ptr<ClientT> c = std::move(ready_.front());
    ready_.pop_front();
    c->ready_ = false;
    std::function<void()> job = std::move(c->jobs_.front());
    c->jobs_.pop_front();
    ++c->active_;
    bool wake = false;
    // Back into the ring before the job runs, so that another worker can take this client's next
    // job alongside.
    if (!c->jobs_.empty() && c->active_ < perClient_) {
      readyLocked(c);
      wake = idle_ > 0;
    }
    lk.unlock();
    if (wake) cv_.notify_one();
    job();
    // Destroyed before the lock is taken again, since what the job holds may run code of its own
    // when it goes, even a Post.
    job = nullptr;
    lk.lock();
    --c->active_;
    // To the back of the ring: the others' turn first.
    if (!c->jobs_.empty() && !c->ready_ && c->active_ < perClient_) readyLocked(c);
  }
}

// Running jobs are finished, waiting ones dropped. It must not be called from a job of this pool,
// as the worker would join itself.
void FairPoolT::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    stop_ = true;
    // Joined from a local list with the lock released, because workers need mu_ to see stop_ and
    // leave.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
  std::deque<std::shared_ptr<ClientT>> left;
  {
    std::lock_guard lk(mu_);
    // With the workers gone, every client that still has jobs is in the ring: one held back by its
    // limit was put there when its running job ended.
    left.swap(ready_);
  }
  for (auto& c : left) c->jobs_.clear();
}

}  // namespace vel::web
