#pragma once
// The state of one WebSocket session, apart from its socket: the requests in
// progress, the bases the session has connected, the queue of frames to
// write (replies and change events), and the end of the session.
//
// Bounds: at most kMaxRequestsInFlight requests are taken from the socket
// before their replies are written (the reader pauses meanwhile, so a
// pipelining client is slowed, not buffered); change events queue up to
// kMaxQueuedEvents frames or kMaxQueuedBytes bytes, past which the session
// is closed, so that a client that stops reading never holds up the event
// hub or anyone else.
//
// Thread safe: one lock (the session's "socket lock") guards everything
// here; it is taken inside the event hub's lock (observers) and never held
// while calling out, except the io hooks, which must only post work.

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

namespace vel::web {

inline constexpr size_t kMaxRequestsInFlight = 64;
inline constexpr size_t kMaxQueuedEvents = 1024;
inline constexpr size_t kMaxQueuedBytes = size_t{64} << 20;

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

class SessionT {
 public:
  SessionT(std::string user, std::string remote) : user_(std::move(user)), remote_(std::move(remote)) {}
  SessionT(const SessionT&) = delete;
  SessionT& operator=(const SessionT&) = delete;

  const std::string& User() const { return user_; }
  const std::string& Remote() const { return remote_; }
  // The session's key in the event hub, also handed to Connect/Disconnect.
  int64_t EventKey() const { return eventKey_; }
  void SetEventKey(int64_t k) { eventKey_ = k; }
  // Fired when the session ends; long reads watch it.
  const engine::CancelFlag& Ctx() const { return ctx_; }
  void SetIo(SessionIoT io);

  // --- the reader ---
  // True when another request may be read now; false pauses the reader
  // until the resume hook.
  bool MayRead();
  enum class AddResult { Run, Duplicate, Ended };
  // Registers a request under its id, counted as running from here on (so
  // the end of the session waits for it even before its worker starts), and
  // gives its own cancel signal. Duplicate: another request with that id is
  // in progress; the reply {"code":11056} is queued in the request's frame
  // type and nothing runs. Ended: the session is ending; nothing runs.
  AddResult AddJob(const std::string& id, bool text, engine::CancelFlag& cancel);
  // The worker is done with the request: its cancel fires, its id is free
  // again and its reply (when it has one; dropped once the session ends) is
  // queued, all in one step, so a client that has the reply may use the id
  // again at once.
  void FinishJob(const std::string& id, std::shared_ptr<const std::string> reply = nullptr, bool text = true);
  // "cancel": RequestNotFound when no request with the id is in progress.
  Error CancelJob(std::string_view id);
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

  // --- bases held by the session ---
  // Records a base the caller has just connected for the session; false
  // when the session is ending, and the caller must disconnect it again.
  bool AddBase(const std::string& name);
  // Forgets a base; false when it was not held.
  bool RemoveBase(std::string_view name);
  bool HoldsBase(std::string_view name) const;
  std::vector<std::string> Bases() const;
  // Serialises the session's own connects and releases of bases, so that
  // "held?", the registry call and the recording are one step and the
  // session never holds a connection that no entry records. Outermost:
  // taken before the registry's lock, never under the session lock.
  std::mutex& BaseConnectLock() { return connectMu_; }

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
  };
  void releaseSlot(std::unique_lock<std::mutex>& lk);
  std::function<void()> wakeWriterLocked();

  const std::string user_, remote_;
  int64_t eventKey_ = -1;
  const engine::CancelFlag ctx_ = engine::NewCancelFlag();

  std::mutex connectMu_;
  mutable std::mutex mu_;
  SessionIoT io_;
  std::map<std::string, JobT, std::less<>> jobs_;
  std::set<std::string, std::less<>> bases_;
  std::deque<FrameT> out_;
  size_t queuedEvents_ = 0, queuedBytes_ = 0;
  size_t inFlight_ = 0;  // requests read whose reply is not yet written or dropped
  size_t running_ = 0;   // requests registered whose worker has not finished
  bool paused_ = false;
  bool writerWaits_ = true;
  bool ending_ = false, closed_ = false, overflowed_ = false;
  std::function<void()> onIdle_;
};

}  // namespace vel::web
