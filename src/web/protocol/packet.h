#pragma once
// The JSON packets of the WebSocket protocol: the request as decoded, the
// reply as handlers fill it, and the readers of request parameters (every
// JSON number is a double used by its integer part; a value of another
// kind counts as absent).

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/value.h"

namespace vel::web {

// Deepest nesting of containers a request may carry.
inline constexpr int kMaxJsonDepth = 64;
// Memory the decoded tree of one request may take.
inline constexpr size_t kMaxDecodeBytes = size_t{64} << 20;

// The members of a request's "p" object as read, in text order, without a
// tree: the commands that read many small requests take their parameters
// from here.
class FlatParamsT {
 public:
  // The value of key's last member; null when there is none.
  const Value* Find(std::string_view key) const;
  void Add(std::string key, Value v);
  // The members as the tree would hold them (of repeated keys the last).
  ValueMap ToMap() &&;

 private:
  static constexpr size_t kInline = 10;
  using Member = std::pair<std::string, Value>;
  std::array<Member, kInline> inline_;
  size_t count_ = 0;
  std::vector<Member> more_;
};

// The parameters a handler reads: "p" as a tree or as read flat. False
// when "p" is not an object.
class ParamsT {
 public:
  ParamsT() = default;
  ParamsT(const ValueMap* m) : map_(m) {}  // NOLINT(google-explicit-constructor): readers take either
  explicit ParamsT(const FlatParamsT* f) : flat_(f) {}
  explicit operator bool() const { return map_ || flat_; }
  const Value* Find(std::string_view key) const;

 private:
  const ValueMap* map_ = nullptr;
  const FlatParamsT* flat_ = nullptr;
};

struct InPacketT {
  std::string Command;  // "cmd"
  std::string Id;       // "id"
  Value Param;          // "p"; none when absent or read flat
  // "p" when it was an object, read flat (Param is then none).
  std::optional<FlatParamsT> Flat;
  // Set when the request is answered with this error and not run: its
  // tree would have taken more than the decode's memory (BadPacket).
  Error Refused;

  ParamsT Params() const { return Flat ? ParamsT(&*Flat) : ParamsT(Param.IfMap()); }
  // Param as a tree from a flat read, for the handlers that read the tree.
  void TreeParams();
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
  // For a reply of one large entry (megabytes of hits), laid out once: the
  // reply's text up to that entry's value, in a reply buffer with room for
  // room bytes more, to be appended to and handed to PutWhole.
  std::string WholeHead(std::string_view key, size_t room) const;
  // Makes "p" hold only WholeHead's entry, with text its head and the value
  // after it. Encode then ends the text and gives it (once moved, itself).
  // An entry put later takes its place beside the others.
  void PutWhole(std::string key, std::string text);
  // What the reply's text keeps while it lives (the page budget's grant of
  // a page), handed to ShareReply.
  void Hold(std::shared_ptr<void> h) { hold_ = std::move(h); }
  std::shared_ptr<void> TakeHold() { return std::move(hold_); }
  // Drops "p" back to null.
  void ClearP() {
    p_.reset();
    deferred_.clear();
    whole_.reset();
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
  // entry failed. The moved reply gives PutWhole's text itself, uncopied.
  Result<std::string> Encode() const&;
  Result<std::string> Encode() &&;

 private:
  // PutWhole's entry: its key, and the text whose value starts at `at`.
  struct Whole {
    std::string key, text;
    size_t at = 0;
  };
  Result<std::string> EncodeDeferred() const;
  // The text WholeHead begins with.
  void AppendHead(std::string& out, std::string_view key) const;
  // Ends a text that holds "p" up to its last value.
  void AppendTail(std::string& out) const;
  // PutWhole's entry as an ordinary one of p_, before another joins it.
  void SpreadWhole();

  std::optional<std::map<std::string, std::string, std::less<>>> p_;
  // Entries of p_ written by Encode (their text in p_ stays empty).
  std::map<std::string, std::function<void(JsonWriter&)>, std::less<>> deferred_;
  size_t deferredHint_ = 0;
  std::optional<Whole> whole_;
  std::shared_ptr<void> hold_;
  Error encodeErr_;
};

// Large reply texts (pages of rows) are written into buffers kept for reuse
// and go back to them once sent, so a page takes no fresh memory (and no
// page faults) once the server has served a few. An empty buffer with room
// for at least n bytes.
std::string ReplyBuffer(size_t n);
// A sent text's buffer back for reuse (a small or very large one is freed).
void GiveReplyBuffer(std::string&& text);
// The text as the bytes of a frame; a large one's buffer is kept for reuse
// when the last holder lets go.
// hold lives as long as the text (the page budget's grant of a page).
std::shared_ptr<const std::string> ShareReply(std::string text, std::shared_ptr<void> hold = nullptr);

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
std::optional<int64_t> NumberParam(ParamsT p, std::string_view key);
std::optional<double> DoubleParam(ParamsT p, std::string_view key);
const std::string* TextParam(ParamsT p, std::string_view key);
std::optional<bool> BoolParam(ParamsT p, std::string_view key);
const ValueMap* ObjectParam(ParamsT p, std::string_view key);
// A text holding a decimal integer (ParseDecimal), as series ids travel.
std::optional<int64_t> DecimalTextParam(ParamsT p, std::string_view key);

// A retention setting {"type": number, "lt": text} (l may be null): the
// type's low byte (0 when absent), "lt" as given ("" when absent) and the
// lifetime parsed from a non-empty "lt" (0 for an empty one); the
// duration's parse error.
Result<LoopingT> LoopingParam(const ValueMap* l);

}  // namespace vel::web
