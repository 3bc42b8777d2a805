#pragma once
// The web server's worker threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vel::web {

// Worker threads shared by clients (each session, and the anonymous
// queries as one) so that none starves another: each client has its own
// queue of jobs, clients with work are served round-robin one job at a
// time, and one client holds at most perClient threads at once. A
// sleeping thread is woken only for work no awake thread will take.
class FairPoolT {
 public:
  class ClientT {
    friend class FairPoolT;
    std::deque<std::function<void()>> jobs_;
    size_t active_ = 0;
    bool ready_ = false;
  };

  FairPoolT(size_t threads, size_t perClient);
  ~FairPoolT();
  FairPoolT(const FairPoolT&) = delete;
  FairPoolT& operator=(const FairPoolT&) = delete;

  std::shared_ptr<ClientT> NewClient() { return std::make_shared<ClientT>(); }
  // Jobs of one client start in the order posted. Dropped once stopped.
  void Post(const std::shared_ptr<ClientT>& c, std::function<void()> job);
  // Runs no more jobs, joins the threads and drops what is queued.
  void Stop();
  size_t Threads() const { return threads_.size(); }

 private:
  void Run();
  void readyLocked(const std::shared_ptr<ClientT>& c);

  const size_t perClient_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ClientT>> ready_;
  size_t idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vel::web
