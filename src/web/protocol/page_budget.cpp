/*
 * Counts page bytes against one process-wide limit and makes readers wait while there is no room.
 * Take charges the bytes through wait and wraps them in a grant; the grant's destructor, or a Fit
 * to fewer bytes, returns them through Give, which wakes the waiters. PageBytes measures a page
 * already read, and BlobPageBytes gives the amount to charge before a read.
 */
#include "web/protocol/page_budget.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "engine/base/read_query.h"
#include "engine/series/web_row.h"

namespace vel::web {

std::shared_ptr<PageBudgetT::GrantT> PageBudgetT::Take(size_t n) {
  return std::shared_ptr<GrantT>(new GrantT(*this, wait(n)));
}

size_t PageBudgetT::wait(size_t n) {
  n = std::min(n, limit_);
  if (n == 0) return 0;
  std::unique_lock lk(mu_);
  room_.wait(lk, [&] { return held_ + n <= limit_; });
  held_ += n;
  return n;
}

void PageBudgetT::Give(size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lk(mu_);
    held_ -= std::min(n, held_);
  }
  // Waiters ask for different sizes, so waking only one could pick a request that still does not
  // fit while a smaller one sleeps on.
  room_.notify_all();
}

size_t PageBudgetT::Held() const {
  std::lock_guard lk(mu_);
  return held_;
}

void PageBudgetT::GrantT::Fit(size_t n) {
  if (n < n_) {
    owner_.Give(n_ - n);
    n_ = n;
  } else if (n_ == 0) {
    n_ = owner_.wait(n);
  }
}

PageBudgetT& PageBudget() {
  static PageBudgetT* const budget = [] {
    size_t limit = kDefaultPageBytes;
    if (const char* text = std::getenv("VELMAR_WEB_PAGE_BYTES")) {
      uint64_t v = 0;
      const char* end = text + std::strlen(text);
      // The whole text must parse: "512M" stops before its end and keeps the default, as does "0".
      if (auto [p, ec] = std::from_chars(text, end, v); ec == std::errc() && p == end && v > 0)
        limit = static_cast<size_t>(v);
    }
    return new PageBudgetT(limit);  // used by every reader until exit
  }();
  return *budget;
}

size_t PageBytes(const engine::RecWitchCP& page) {
  size_t n = 256;
  if (!page.Recs) return n;
  for (const engine::RecT& r : *page.Recs) {
    n += engine::JsonRoom(r.Value);
    if (const Bytes* b = r.Value.If<Bytes>()) n += b->size();
    else if (const std::string* s = r.Value.If<std::string>()) n += s->size();
  }
  return n;
}

size_t BlobPageBytes() {
  // The values up to the bound and their JSON; a page that passes it by a
  // value keeps this much.
  return 5 * static_cast<size_t>(engine::ReadPageBytes);
}

}  // namespace vel::web
