/*
 * Keeps failures in a circular array under one lock; Get empties it by resetting the count and
 * start, leaving the slots allocated for later entries.
 */
#include "tcp/conn/error_ring.h"

#include <utility>

namespace vel::tcp {

void StackT::Add(int64_t number, std::string name) {
  std::lock_guard lk(mu_);
  if (stack_.empty()) stack_.resize(kFullSize);
  // Start and cursor also meet when the ring is empty, so the count decides. The 1001st entry
  // overwrites slot 0 and the start moves to 1.
  if (startPosition_ == cursor_ && currentSize_ == kFullSize) startPosition_ = (startPosition_ + 1) % kFullSize;
  stack_[cursor_] = ErrorInfoT{number, std::move(name)};
  cursor_ = (cursor_ + 1) % kFullSize;
  if (currentSize_ < kFullSize) ++currentSize_;
}

void StackT::Add(const Error& e) {
  const PrjError* p = e.Prj();
  Add(p != nullptr ? p->Code : 0, e.Text());
}

std::vector<ErrorInfoT> StackT::Get() {
  std::lock_guard lk(mu_);
  std::vector<ErrorInfoT> out;
  out.reserve(currentSize_);
  for (int i = 0, at = startPosition_; i < currentSize_; ++i, at = (at + 1) % kFullSize)
    out.push_back(std::move(stack_[at]));
  currentSize_ = 0;
  startPosition_ = cursor_;
  return out;
}

int StackT::Size() const {
  std::lock_guard lk(mu_);
  return currentSize_;
}

}  // namespace vel::tcp
