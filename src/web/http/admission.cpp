/*
 * Admits connections while the configured maximum and the descriptor limit leave room, and
 * otherwise evicts the oldest header reader. Admit creates the slot, whose constructor and
 * destructor keep open_. EnterHeaders and LeaveHeaders bracket each request read, moving the slot
 * in and out of inHeaders_ and the per-address counts under mu_.
 */
#include "web/http/admission.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdint>

namespace vel::web {
namespace {

// Connections reading their headers, at most, and from one address.
constexpr size_t kMaxInHeaders = 1024;
constexpr size_t kMaxInHeadersPerAddress = kMaxInHeaders / 2;

// Room for web connections below the descriptor limit: the rest stays for
// bases, logs, TCP clients and files served, but never more than half of
// it, so that a tight limit still takes more than one connection at once.
size_t DescriptorRoom() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const size_t lim = static_cast<size_t>(rl.rlim_cur);
  // A limit of 1024 spares 256 and leaves 768; a limit of 100 spares half and leaves 50.
  const size_t spare = std::min(std::max<size_t>(256, lim / 4), lim / 2);
  return std::max<size_t>(1, lim - spare);
}

}  // namespace

ConnSlotT::ConnSlotT(AdmissionT& a, std::string address, boost::asio::any_io_executor ex)
    : adm_(a), address_(std::move(address)), ex_(std::move(ex)) {
  ++adm_.open_;
}

ConnSlotT::~ConnSlotT() { --adm_.open_; }

std::shared_ptr<ConnSlotT> AdmissionT::Admit(const std::string& address, const boost::asio::any_io_executor& ex) {
  const size_t room = std::min(max_, DescriptorRoom());
  const size_t headerCap = std::max<size_t>(1, std::min(kMaxInHeaders, room / 2));
  const size_t perAddress = std::max<size_t>(1, std::min(kMaxInHeadersPerAddress, headerCap / 2 + 1));
  std::lock_guard lk(mu_);
  auto from = inHeadersFrom_.find(address);
  if (from != inHeadersFrom_.end() && from->second >= perAddress) {
    for (auto& s : inHeaders_)
      if (s->address_ == address) {
        evictLocked(*s);
        break;
      }
  } else if (inHeaders_.size() >= headerCap || (open_.load() >= room && !inHeaders_.empty())) {
    // The newcomer is admitted before the evicted socket has closed, so open_ can pass room for a
    // moment.
    evictLocked(*inHeaders_.front());
  } else if (open_.load() >= room) {
    return nullptr;
  }
  return std::make_shared<ConnSlotT>(*this, address, ex);
}

void AdmissionT::unlistLocked(ConnSlotT& slot) {
  inHeaders_.erase(slot.at_);
  slot.listed_ = false;
  if (auto it = inHeadersFrom_.find(slot.address_); it != inHeadersFrom_.end() && --it->second == 0)
    inHeadersFrom_.erase(it);
}

void AdmissionT::evictLocked(ConnSlotT& slot) {
  // This copy keeps the slot alive while unlistLocked erases the list's own reference.
  std::shared_ptr<ConnSlotT> s = *slot.at_;
  unlistLocked(slot);
  // The close runs on the connection's executor, where reading_ may be touched. A null reading_
  // means the request was read in the meantime, so the socket stays open.
  boost::asio::post(slot.ex_, [weak = std::weak_ptr<ConnSlotT>(s)] {
    auto s = weak.lock();
    if (!s || !s->reading_) return;
    boost::system::error_code ec;
    s->reading_->socket().close(ec);
  });
}

void AdmissionT::EnterHeaders(const std::shared_ptr<ConnSlotT>& slot, boost::beast::tcp_stream* stream) {
  slot->reading_ = stream;
  std::lock_guard lk(mu_);
  slot->at_ = inHeaders_.insert(inHeaders_.end(), slot);
  slot->listed_ = true;
  ++inHeadersFrom_[slot->address_];
}

void AdmissionT::LeaveHeaders(ConnSlotT& slot) {
  slot.reading_ = nullptr;
  std::lock_guard lk(mu_);
  // An evicted slot is already off the list and its at_ no longer valid, so it must not be erased
  // twice.
  if (slot.listed_) unlistLocked(slot);
}

}  // namespace vel::web
