#pragma once
// A small blocking client of the HTTP and WebSocket interface, written from
// the wire format (it shares no code with the server): one HTTP request
// per connection, the login exchange, and a WebSocket session with the key
// as subprotocol. Tests drive the real server process with it.
//
// Not thread safe: one thread uses one WsClient.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vel::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request on a connection of its own (Connection: close).
Result<HttpReply> HttpRequest(uint16_t port, std::string_view method, std::string_view target,
                              const HeaderList& headers = {});
inline Result<HttpReply> HttpGet(uint16_t port, std::string_view target, const HeaderList& headers = {}) {
  return HttpRequest(port, "GET", target, headers);
}
// Bytes written as they are, then everything read until the server closes
// or `patience` passes.
Result<std::string> RawExchange(uint16_t port, std::string_view bytes, std::chrono::milliseconds patience);

// hex(MD5(text)), lower case.
std::string Md5Hex(std::string_view text);

// The whole login exchange for a password: the salt and key, then the
// answer hex(MD5(hex(MD5(password + salt)) + key)). The session key, or the
// reply body as an error text.
Result<std::string> WebLogin(uint16_t port, std::string_view login, std::string_view password);

class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Opens "/ws" asking for the subprotocol `key` (none when empty). A
  // refused upgrade is an error naming the HTTP status.
  Error Connect(uint16_t port, std::string_view key, std::chrono::milliseconds patience = std::chrono::seconds(20));
  // The subprotocol the server selected; empty when none.
  const std::string& Selected() const { return selected_; }

  Error Send(std::string_view payload, bool binary = false);
  // The next message; binary tells its frame type. An error on a time-out
  // (the session is unusable afterwards), a close or a failure.
  Result<std::string> Read(bool* binary = nullptr);
  // Sends {"cmd":cmd,"id":id,"p":p} and reads until the reply with that id
  // arrives; event frames (JSON arrays) met on the way are kept for Events.
  Result<std::string> Call(std::string_view cmd, std::string_view id, std::string_view p = "null");
  // Event frames read so far by Call, then taken by ReadEvents.
  std::vector<std::string> TakeEvents();
  // Reads until an event frame arrives (replies met on the way are dropped).
  Result<std::string> ReadEvent();

  // The close code the server sent (0 when none).
  int CloseCode() const;
  void Close();
  // Stops reading without closing: the socket's receive side stays full.
  int NativeSocket();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string selected_;
  std::vector<std::string> events_;
};

}  // namespace vel::testing
