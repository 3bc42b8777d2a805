/*
 * Runs posted jobs on a fixed set of threads by passing a ring of clients from worker to worker.
 * Post puts a client into the ring while it is below its limit; Run takes the front client and one
 * of its jobs, and puts the client back while it has work and room. Until Stop, ready_ on a client
 * tells that it is in the ring, so it is never there twice.
 */
#include "web/ws/fair_pool.h"

#include <algorithm>

namespace vel::web {

FairPoolT::FairPoolT(size_t threads, size_t perClient) : perClient_(std::max<size_t>(1, perClient)) {
  threads_.reserve(threads);
  for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) threads_.emplace_back([this] { Run(); });
}

FairPoolT::~FairPoolT() { Stop(); }

namespace {
thread_local const FairPoolT* tlsPool = nullptr;
}

void FairPoolT::readyLocked(const std::shared_ptr<ClientT>& c) {
  c->ready_ = true;
  ready_.push_back(c);
}

void FairPoolT::Post(const std::shared_ptr<ClientT>& c, std::function<void()> job) {
  std::unique_lock lk(mu_);
  if (stop_) return;
  c->jobs_.push_back(std::move(job));
  // A client at its limit stays out of the ring; the worker that ends one of its jobs puts it
  // back, so this job is not forgotten.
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
    if (!c->jobs_.empty() && c->active_ < perClient_) {
      // Back in the ring before its job runs, so another worker can serve it meanwhile: with
      // perClient 2 and three jobs, two start and the third waits.
      readyLocked(c);
      wake = idle_ > 0;
    }
    lk.unlock();
    if (wake) cv_.notify_one();
    job();
    // Destroys the job's captures while mu_ is free, as their destructors may call Post.
    job = nullptr;
    lk.lock();
    --c->active_;
    // To the back of the ring: the others' turn first.
    if (!c->jobs_.empty() && !c->ready_ && c->active_ < perClient_) readyLocked(c);
  }
}

void FairPoolT::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    stop_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  // Joined without mu_, which the workers need in order to see stop_.
  for (std::thread& t : threads) t.join();
  std::deque<std::shared_ptr<ClientT>> left;
  {
    std::lock_guard lk(mu_);
    left.swap(ready_);
  }
  for (auto& c : left) c->jobs_.clear();
}

}  // namespace vel::web
