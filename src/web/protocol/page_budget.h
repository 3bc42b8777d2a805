#pragma once
// The bound on the bytes of pages of rows that the web interface is reading,
// laying out as JSON or holding until they are written, across the process:
// readers wait for room, so that concurrent reads of large blob values
// cannot take the server's memory.
//
// Thread safe. Take waits on the caller's thread: call it from a worker,
// never from an I/O thread (grants are given back there, when the replies
// have been written).

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "engine/series/rec.h"

namespace vel::web {

// Bytes of pages across the process when VELMAR_WEB_PAGE_BYTES does not
// say otherwise.
inline constexpr size_t kDefaultPageBytes = size_t{512} << 20;

class PageBudgetT {
 public:
  explicit PageBudgetT(size_t limit) : limit_(limit) {}
  PageBudgetT(const PageBudgetT&) = delete;
  PageBudgetT& operator=(const PageBudgetT&) = delete;

  // Bytes held until the grant is dropped.
  class GrantT {
   public:
    GrantT(const GrantT&) = delete;
    GrantT& operator=(const GrantT&) = delete;
    ~GrantT() { owner_.Give(n_); }
    // Fits the grant to n bytes: less gives the rest back at once; more
    // waits for room only when the grant holds nothing yet (a holder that
    // waited for more could wait on another holder for ever), otherwise it
    // keeps what it holds.
    void Fit(size_t n);
    size_t Bytes() const { return n_; }

   private:
    friend class PageBudgetT;
    GrantT(PageBudgetT& owner, size_t n) : owner_(owner), n_(n) {}
    PageBudgetT& owner_;
    size_t n_;
  };

  // Waits until n bytes fit beside those held (a request past the whole
  // bound takes the whole bound, and so waits until nothing is held).
  std::shared_ptr<GrantT> Take(size_t n);
  size_t Held() const;

 private:
  size_t wait(size_t n);
  void Give(size_t n);

  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  size_t held_ = 0;
};

// The process's budget (VELMAR_WEB_PAGE_BYTES, a positive number of bytes,
// else kDefaultPageBytes).
PageBudgetT& PageBudget();

// The bytes a page takes while it is laid out: its values and their JSON.
size_t PageBytes(const engine::RecWitchCP& page);
// What a page read of a series of blob values is given before the read,
// then fitted to the page read.
size_t BlobPageBytes();

}  // namespace vel::web
