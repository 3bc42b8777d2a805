#pragma once
// The state of one WebSocket session, apart from its socket: the requests in
// progress, the bases the session has connected, the queue of frames to
// write (replies and change events), and the end of the session.
//
// Bounds: at most kMaxRequestsInFlight requests are taken from the socket
// before their replies are written, and the reader also pauses while the
// session holds kMaxHeldBytes of requests not yet decoded (the message
// being read counted from its first byte) and replies not yet written, or
// holds any while the process's budget of such bytes is spent (so a
// pipelining client is slowed, not buffered); a session that sends events
// faster than kEventBytesPerSecond is paced; change events queue up to
// kMaxQueuedEvents frames or kMaxQueuedBytes bytes, past which the session
// is closed, so that a client that stops reading never holds up the event
// hub or anyone else.
//
// Thread safe: one lock (the session's "socket lock") guards everything
// here; it is taken inside the event hub's lock (observers) and never held
// while calling out, except the io hooks, which must only post work.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.h"
#include "common/error.h"
#include "web/commands/command.h"

namespace vel::web {

inline constexpr size_t kMaxRequestsInFlight = 64;
inline constexpr size_t kMaxQueuedEvents = 1024;
inline constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
inline constexpr size_t kMaxHeldBytes = size_t{16} << 20;
// Frames one drain job takes at once, and drain jobs of one session at once.
inline constexpr size_t kDrainBatch = 16;
inline constexpr size_t kMaxDrainers = 4;
// Events a session sends: bytes per second, with a burst of twice that.
inline constexpr size_t kEventBytesPerSecond = size_t{1} << 20;

// Bytes the process holds for its clients (requests read and not yet
// decoded, replies built and not yet written) against one bound: past it
// sessions that hold some stop reading and HTTP queries wait.
class ByteBudgetT {
 public:
  explicit ByteBudgetT(size_t limit) : limit_(limit) {}
  void Add(size_t n) { total_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(size_t n);
  bool Spent() const { return total_.load(std::memory_order_relaxed) >= limit_; }
  size_t Total() const { return total_.load(std::memory_order_relaxed); }
  // wake runs once when the total is below the bound: at once when it is
  // now, else on the thread whose Sub brings it below.
  void WhenBelow(std::function<void()> wake);

 private:
  std::atomic<size_t> total_{0};
  const size_t limit_;
  std::mutex mu_;
  std::atomic<bool> waiting_{false};
  std::vector<std::function<void()>> waiters_;
};

// A frame read from the socket, waiting to be decoded by a worker.
struct InFrameT {
  std::string bytes;
  bool text = true;
};

struct FrameT {
  std::shared_ptr<const std::string> bytes;
  bool text = true;
  bool request = false;  // the reply of a request: frees its slot when written
};

// What the connection lends the session; each hook may be called from any
// thread, with the session lock released, and must only post work.
struct SessionIoT {
  std::function<void()> kick;    // a frame was queued
  std::function<void()> resume;  // a request slot is free after a pause
  std::function<void()> close;   // close the socket (the event queue overflowed)
};

class SessionT final : public CommandSessionT {
 public:
  // budget: the process's bound on bytes held (null: none).
  SessionT(std::string user, std::string remote, ByteBudgetT* budget = nullptr)
      : user_(std::move(user)), remote_(std::move(remote)), budget_(budget) {}
  ~SessionT() override;
  SessionT(const SessionT&) = delete;
  SessionT& operator=(const SessionT&) = delete;

  const std::string& User() const { return user_; }
  const std::string& Remote() const override { return remote_; }
  int64_t EventKey() const override { return eventKey_; }
  void SetEventKey(int64_t k) { eventKey_ = k; }
  const engine::CancelFlag& Ctx() const override { return ctx_; }
  void SetIo(SessionIoT io);

  // --- the reader ---
  // When another request may be read: now (nullopt), at the time given
  // (events are paced), or, for time_point::max(), once the resume hook
  // fires.
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> MayRead(Clock::time_point now = Clock::now());
  // While a message is being read: now (nullopt), or, for
  // time_point::max(), once the resume hook fires, which it does when the
  // process's budget has room again (the bytes read so far never drain
  // before the message ends, so they alone never hold it back).
  std::optional<Clock::time_point> MayReadMore();
  // Bytes of the message being read, held from their arrival on.
  void MessageBytes(size_t n);
  // The message being read will not end (the connection ends): its bytes
  // are no longer held.
  void DropMessage();
  // A frame read, for the workers; true when the caller must hand the
  // session a drain job (TakeFrames then FinishDrain), which it does when
  // none runs or when frames pile up past what the running ones take. What
  // MessageBytes counted becomes the frame's bytes (any excess is given
  // back).
  bool PushFrame(std::string bytes, bool text);
  // The next frames in the order read, at most max; their bytes stay held
  // until FramesDecoded.
  std::vector<InFrameT> TakeFrames(size_t max);
  void FramesDecoded(size_t bytes);
  // A drain job has registered its frames and runs their requests, taking
  // no frame until FinishDrain: true when frames wait and every drain job
  // runs, and the caller hands the session another drain job, so that a
  // request read behind a slow one (a cancel of it) is not held back by it.
  bool DrainRuns();
  // The end of a drain job: true when frames wait (the job goes on, handed
  // to the workers again); false, and the job ends, otherwise.
  bool FinishDrain();
  // Serialises taking, decoding and registering frames, so that requests
  // are registered in the order read.
  std::mutex& RegisterLock() { return registerMu_; }

  enum class AddResult { Run, Duplicate, Ended };
  // Registers a request under its id, counted as running from here on (so
  // the end of the session waits for it even before its worker starts), and
  // gives its own cancel signal and its sequence number. Duplicate: another
  // request with that id is in progress; the reply {"code":11056} is queued
  // in the request's frame type and nothing runs. Ended: the session is
  // ending; nothing runs.
  AddResult AddJob(const std::string& id, bool text, engine::CancelFlag& cancel, uint64_t& seq);
  // The worker is done with request seq: its cancel fires, its id is free
  // again (unless "cancel" freed it and a newer request holds it now) and
  // its reply (when it has one; dropped once the session ends) is queued,
  // all in one step, so a client that has the reply may use the id again at
  // once. defer: the writer is woken by the next Flush, not now.
  void FinishJob(const std::string& id, uint64_t seq, std::shared_ptr<const std::string> reply = nullptr,
                 bool text = true, bool defer = false);
  // Wakes the writer for replies queued with defer.
  void Flush();
  void ChargeEvent(size_t bytes) override { ChargeEvent(bytes, Clock::now()); }
  void ChargeEvent(size_t bytes, Clock::time_point now);
  Error CancelJob(std::string_view id) override;
  // Fires every pending request's cancel signal; the entries stay.
  void CloseAllJob();

  // --- frames ---
  // A text frame of events; false when dropped (ended) or when it overflows
  // the queue, which closes the session.
  bool QueueEvent(std::shared_ptr<const std::string> bytes);
  // The writer: the next frame, or nullopt when there is none or the
  // session has ended (the writer stops then). After nullopt the kick hook
  // is called once for the next frame queued, so the writer is woken only
  // when it waits.
  std::optional<FrameT> NextFrame();
  void FrameWritten(const FrameT& f);
  // NextFrame for a gathered write: the queued frames in order, at most
  // maxFrames of them and, past the first, maxBytes together, appended to
  // out; none as NextFrame's nullopt.
  void NextFrames(size_t maxFrames, size_t maxBytes, std::vector<FrameT>& out);
  void FramesWritten(const std::vector<FrameT>& frames);

  // --- bases held by the session ---
  // No base is added once the session is ending. The connect lock makes
  // "held?", the registry call and the recording one step, so the session
  // never holds a connection that no entry records; never taken under the
  // session lock.
  bool AddBase(const std::string& name) override;
  bool RemoveBase(std::string_view name) override;
  bool HoldsBase(std::string_view name) const override;
  std::vector<std::string> Bases() const;
  std::mutex& BaseConnectLock() override { return connectMu_; }

  // --- the end ---
  // Reading has ended: the session's cancel fires, no frame is written any
  // more, no request or base is added; onIdle runs once no command is
  // running (at once, or on the thread of the last FinishJob).
  void BeginEnd(std::function<void()> onIdle);
  void SetClosed();
  bool Ending() const;
  bool Closed() const;

  size_t RunningForTest() const;

 private:
  struct JobT {
    engine::CancelFlag cancel;
    uint64_t seq = 0;
  };
  void releaseSlot(std::unique_lock<std::mutex>& lk);
  void releaseHeld(size_t bytes, std::unique_lock<std::mutex>& lk);
  bool frameWrittenLocked(const FrameT& f);
  void resumeIfFree(std::unique_lock<std::mutex>& lk);
  bool mayReadLocked() const;
  std::function<void()> wakeWriterLocked();

  const std::string user_, remote_;
  ByteBudgetT* const budget_;
  int64_t eventKey_ = -1;
  const engine::CancelFlag ctx_ = engine::NewCancelFlag();

  std::mutex connectMu_;
  mutable std::mutex mu_;
  SessionIoT io_;
  std::map<std::string, JobT, std::less<>> jobs_;
  std::set<std::string, std::less<>> bases_;
  std::deque<FrameT> out_;
  std::deque<InFrameT> in_;
  std::mutex registerMu_;
  size_t drainers_ = 0;
  size_t runningDrains_ = 0;  // drain jobs between DrainRuns and FinishDrain
  size_t queuedEvents_ = 0, queuedBytes_ = 0;
  // bytes of in_, frames being decoded, replies in out_ and the message
  // being read (partial_ of them)
  size_t held_ = 0, partial_ = 0;
  uint64_t nextSeq_ = 0;
  double eventCredit_ = 2.0 * kEventBytesPerSecond;
  Clock::time_point eventAt_{};
  bool deferred_ = false;
  size_t inFlight_ = 0;  // requests read whose reply is not yet written or dropped
  size_t running_ = 0;   // requests registered whose worker has not finished
  bool paused_ = false;
  bool writerWaits_ = true;
  bool ending_ = false, closed_ = false, overflowed_ = false;
  std::function<void()> onIdle_;
};

}  // namespace vel::web
