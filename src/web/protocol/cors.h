#pragma once
// The cross-origin headers every HTTP reply of the web interface carries,
// the WebSocket handshake's own replies (its refusals included) as well.

namespace vel::web {

inline constexpr const char* kAllowOrigin = "*";
inline constexpr const char* kAllowMethods = "POST, GET, OPTIONS, PUT, DELETE";
inline constexpr const char* kAllowHeaders =
    "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization";

// Sets the three headers on a reply (any Beast header or message).
template <class Reply>
void SetCors(Reply& r) {
  r.set("Access-Control-Allow-Origin", kAllowOrigin);
  r.set("Access-Control-Allow-Methods", kAllowMethods);
  r.set("Access-Control-Allow-Headers", kAllowHeaders);
}

}  // namespace vel::web
