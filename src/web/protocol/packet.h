#pragma once
// The JSON packets of the WebSocket protocol: the request as decoded, the
// reply as handlers fill it, and the readers of request parameters (every
// JSON number is a double used by its integer part; a value of another
// kind counts as absent).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/config.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/value.h"

namespace vel::web {

// Deepest nesting of containers a request may carry.
inline constexpr int kMaxJsonDepth = 64;
// Memory the decoded tree of one request may take.
inline constexpr size_t kMaxDecodeBytes = size_t{64} << 20;

struct InPacketT {
  std::string Command;  // "cmd"
  std::string Id;       // "id"
  Value Param;          // "p"; none when absent
  // Set when the request is answered with this error and not run: its
  // tree would have taken more than the decode's memory (BadPacket).
  Error Refused;
};

// A frame as a request: a JSON object whose "cmd" and "id" are texts when
// present (a missing one is empty). The error text otherwise, which names
// the fault and its position only. A well-formed request whose tree would
// take more than maxTreeBytes comes back with its "cmd" and "id", no "p" and
// Refused set.
Result<InPacketT> DecodeRequest(std::string_view frame, size_t maxTreeBytes = kMaxDecodeBytes);

// The reply {"cmd","id","p","code","desc"}. "p" is null until MakeP; its
// entries are kept encoded and written in ascending key order.
class ReplyT {
 public:
  ReplyT() = default;
  ReplyT(std::string cmd, std::string id) : Command(std::move(cmd)), Id(std::move(id)) {}

  std::string Command, Id;
  int64_t Code = 0;
  std::string Description;

  bool HasP() const { return p_.has_value(); }
  // Makes "p" an empty table (kept when made already).
  void MakeP();
  // Puts an entry into "p" (made when needed).
  void Put(std::string key, const Value& v);
  // Puts an entry written by write(JsonWriter&), for records in their
  // declared field order.
  template <class F>
  void PutWith(std::string key, F&& write) {
    JsonWriter w;
    write(w);
    if (w.error() && !encodeErr_) encodeErr_ = w.error();
    MakeP();
    deferred_.erase(key);
    (*p_)[std::move(key)] = w.Take();
  }
  // Every entry of m into "p" (made when needed), for replies that echo a
  // request's parameters.
  void PutAll(const ValueMap& m);
  // Puts an entry already encoded as JSON, taken as it is.
  void PutRaw(std::string key, std::string json);
  // Puts an entry that Encode writes straight into the reply's text, for
  // pages of rows: the reply is laid out once, in a buffer of sizeHint
  // bytes more than the rest of it. write must stay callable until Encode.
  void PutDeferred(std::string key, size_t sizeHint, std::function<void(JsonWriter&)> write);
  // Drops "p" back to null.
  void ClearP() {
    p_.reset();
    deferred_.clear();
  }

  // The error into "code" and "desc": a table value's code and text, any
  // other error's text with defCode. No error: nothing changes.
  void FillError(const Error& e, int64_t defCode = -1);
  // FillError, giving the error back, for handlers that end on it.
  Error Fail(Error e, int64_t defCode = -1) {
    FillError(e, defCode);
    return e;
  }

  // The JSON text; the encoding error (a value JSON cannot express) when an
  // entry failed.
  Result<std::string> Encode() const;

 private:
  Result<std::string> EncodeDeferred() const;

  std::optional<std::map<std::string, std::string, std::less<>>> p_;
  // Entries of p_ written by Encode (their text in p_ stays empty).
  std::map<std::string, std::function<void(JsonWriter&)>, std::less<>> deferred_;
  size_t deferredHint_ = 0;
  Error encodeErr_;
};

// The integer part of a double, cut toward zero; NaN and values beyond the
// 64-bit range give INT64_MIN, a fixed result for input no client means.
int64_t IntPart(double d);

// A decimal integer as clients write ids and query values: an optional
// sign, then digits only, within the signed 64-bit range. The error text
// names the text and whether it was malformed or out of range.
Result<int64_t> ParseDecimal(std::string_view s);

// Parameter readers over "p" (absent when p is not an object, the key is
// missing or the value is of another kind).
const ValueMap* Object(const Value& v);
std::optional<int64_t> NumberParam(const ValueMap* p, std::string_view key);
std::optional<double> DoubleParam(const ValueMap* p, std::string_view key);
const std::string* TextParam(const ValueMap* p, std::string_view key);
std::optional<bool> BoolParam(const ValueMap* p, std::string_view key);
const ValueMap* ObjectParam(const ValueMap* p, std::string_view key);
// A text holding a decimal integer (ParseDecimal), as series ids travel.
std::optional<int64_t> DecimalTextParam(const ValueMap* p, std::string_view key);

// A retention setting {"type": number, "lt": text} (l may be null): the
// type's low byte (0 when absent), "lt" as given ("" when absent) and the
// lifetime parsed from a non-empty "lt" (0 for an empty one); the
// duration's parse error.
Result<LoopingT> LoopingParam(const ValueMap* l);

}  // namespace vel::web
