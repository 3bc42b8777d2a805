#pragma once
// Which new connections get in: a bound on open connections below the
// descriptor limit, and on connections still reading a request's headers
// (from one address and from all), past which the oldest of those is
// closed to make room, so a flood of half-sent requests never keeps a
// client out. Thread safe.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vel::web {

class AdmissionT;

// An accepted connection's place in the count of open connections (and,
// while it reads a request's headers, in the list of such): the count drops
// once, when the last owner (the HTTP loop, then its session) lets go.
class ConnSlotT {
 public:
  ConnSlotT(AdmissionT& a, std::string address, boost::asio::any_io_executor ex);
  ~ConnSlotT();
  ConnSlotT(const ConnSlotT&) = delete;
  ConnSlotT& operator=(const ConnSlotT&) = delete;

 private:
  friend class AdmissionT;
  AdmissionT& adm_;
  const std::string address_;
  const boost::asio::any_io_executor ex_;
  // Under the admission's lock.
  bool listed_ = false;
  std::list<std::shared_ptr<ConnSlotT>>::iterator at_;
  // The stream while it reads headers (only on the connection's thread).
  boost::beast::tcp_stream* reading_ = nullptr;
};

class AdmissionT {
 public:
  explicit AdmissionT(size_t maxConnections) : max_(maxConnections) {}
  AdmissionT(const AdmissionT&) = delete;
  AdmissionT& operator=(const AdmissionT&) = delete;

  // The slot of a connection from address (its executor closes it when it
  // is evicted); null when no room is left.
  std::shared_ptr<ConnSlotT> Admit(const std::string& address, const boost::asio::any_io_executor& ex);
  // The connection reads a request's headers on stream, and has read them.
  void EnterHeaders(const std::shared_ptr<ConnSlotT>& slot, boost::beast::tcp_stream* stream);
  void LeaveHeaders(ConnSlotT& slot);

 private:
  friend class ConnSlotT;
  void evictLocked(ConnSlotT& slot);
  void unlistLocked(ConnSlotT& slot);

  const size_t max_;
  std::atomic<size_t> open_{0};
  std::mutex mu_;
  // Connections reading a request's headers, oldest first.
  std::list<std::shared_ptr<ConnSlotT>> inHeaders_;
  std::map<std::string, size_t, std::less<>> inHeadersFrom_;
};

}  // namespace vel::web
