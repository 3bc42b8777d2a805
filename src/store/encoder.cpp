/*
 * Turns documents into JSON or MessagePack and back through two stateless objects. Writing takes a
 * document either as a map or as a record whose field descriptors give the key and the value, with
 * a separate key and skip mark for each format. Reading parses under a depth limit, then one
 * shared step lets only maps through.
 */
#include "store/encoder.h"

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "store/msgpack_codec.h"

namespace vel::store {
namespace {

constexpr int kMaxDepth = 128;

// Takes the result by value so that the map can be moved out of it; a parse error passes through
// unchanged.
Result<ValueMap> TakeMap(Result<Value> r) {
  if (!r) return r.error();
  ValueMap* m = r->IfMap();
  if (!m) return Error::Text("document is not a map");
  return std::move(*m);
}

Result<std::string> WriteJson(const DocRef& d, int indent) {
  JsonWriter w(indent);
  w.BeginObject();
  if (const ValueMap* m = d.map()) {
    for (const auto& [k, v] : *m) {
      w.Key(k);
      w.WriteValue(v);
    }
  } else {
    for (const FieldInfo& f : d.fields()) {
      if (f.json == kSkip) continue;
      w.Key(f.json);
      w.WriteValue(f.get(d.record()));
    }
  }
  w.EndObject();
  // A value the writer refuses, such as NaN, is reported only here, so this test must come before
  // the text is taken.
  if (w.error()) return w.error();
  return w.Take();
}

class JsonT final : public EncoderT {
 public:
  Result<std::string> Marshal(const DocRef& d) const override { return WriteJson(d, 0); }
  Result<std::string> MarshalIndent(const DocRef& d, std::string_view prefix,
                                    std::string_view indent) const override {
    // WriteJson takes only a number of blanks, so a tab or a prefix could not be passed on.
    if (!prefix.empty() || indent.find_first_not_of(' ') != std::string_view::npos)
      return Error::Text("json: only an indent of blanks is supported");
    return WriteJson(d, static_cast<int>(indent.size()));
  }
  Result<ValueMap> Unmarshal(std::string_view bytes) const override {
    return TakeMap(ParseJson(bytes, kMaxDepth));
  }
};

class MsgT final : public EncoderT {
 public:
  Result<std::string> Marshal(const DocRef& d) const override {
    std::string out;
    if (const ValueMap* m = d.map()) {
      AppendMsgpackMapHeader(out, static_cast<uint32_t>(m->size()));
      for (const auto& [k, v] : *m) {
        AppendMsgpackText(out, k);
        if (Error e = AppendMsgpack(out, v)) return e;
      }
      return out;
    }
    // The header states the number of pairs before they follow, so the kept fields are counted
    // first. Both loops must skip by the same test, or the header and the pairs would disagree.
    uint32_t n = 0;
    for (const FieldInfo& f : d.fields()) n += f.db != kSkip;
    AppendMsgpackMapHeader(out, n);
    for (const FieldInfo& f : d.fields()) {
      if (f.db == kSkip) continue;
      AppendMsgpackText(out, f.db);
      if (Error e = AppendMsgpack(out, f.get(d.record()))) return e;
    }
    return out;
  }
  Result<std::string> MarshalIndent(const DocRef& d, std::string_view, std::string_view) const override {
    return Marshal(d);
  }
  Result<ValueMap> Unmarshal(std::string_view bytes) const override {
    return TakeMap(DecodeMsgpack(bytes, kMaxDepth));
  }
};

const JsonT kJson;
const MsgT kMsg;

}  // namespace

const EncoderT& Json = kJson;
const EncoderT& Msg = kMsg;

}  // namespace vel::store
