#include "web/protocol/packet.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/errors.h"
#include "common/json_reader.h"

namespace vel::web {
namespace {

TEST(Packet, DecimalIntegersAreStrict) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"-17", -17},
      {"+17", 17},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"+-1", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    Result<int64_t> v = ParseDecimal(text);
    EXPECT_EQ(v.ok(), want.has_value()) << text;
    if (v && want) {
      EXPECT_EQ(*v, *want) << text;
    }
  }
  EXPECT_EQ(ParseDecimal("12a").error().Text(), "invalid decimal integer \"12a\"");
  EXPECT_EQ(ParseDecimal("-99999999999999999999").error().Text(),
            "decimal integer out of range \"-99999999999999999999\"");
  const ValueMap p{{"id", Value::Str("42")}, {"n", Value::F64(42)}, {"bad", Value::Str("4 2")}};
  EXPECT_EQ(DecimalTextParam(&p, "id"), 42);
  EXPECT_EQ(DecimalTextParam(&p, "n"), std::nullopt);  // a number is no id text
  EXPECT_EQ(DecimalTextParam(&p, "bad"), std::nullopt);
  EXPECT_EQ(DecimalTextParam(&p, "none"), std::nullopt);
}

// A request whose tree would pass the decode's memory is refused with its
// "cmd" and "id" kept; a malformed one is still an error, as below the bound.
TEST(Packet, RequestOverTheDecodeMemoryIsRefused) {
  std::string zeros = R"({"id":"z","p":[0)";
  for (int i = 0; i < 20000; ++i) zeros += ",0";
  zeros += R"(],"cmd":"ping"})";
  Result<InPacketT> big = DecodeRequest(zeros, 64 << 10);
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_TRUE(big->Refused.Is(errs::BadPacket));
  EXPECT_EQ(big->Command, "ping");
  EXPECT_EQ(big->Id, "z");
  EXPECT_TRUE(big->Param.empty());
  Result<InPacketT> fits = DecodeRequest(zeros);
  ASSERT_TRUE(fits);
  EXPECT_FALSE(fits->Refused);
  ASSERT_NE(fits->Param.IfList(), nullptr);
  EXPECT_EQ(fits->Param.IfList()->size(), 20001u);

  std::string numberCmd = zeros;
  numberCmd.replace(numberCmd.find(R"("ping")"), 6, "7");
  for (const std::string& frame : {zeros + "x", numberCmd, "[" + zeros + "]"})
    EXPECT_FALSE(DecodeRequest(frame, 64 << 10)) << frame.substr(frame.size() - 20);
}

// A lone surrogate, or a number beyond the double's range, makes a request
// undecodable, yet its "cmd" and "id" are read, so it is answered; a pair,
// or an escaped backslash before "u", is a text like any other.
TEST(Packet, LoneSurrogateOrNumberOverflowIsRefusedWithItsCmdAndId) {
  const struct {
    const char* frame;
    const char* cmd;
    const char* id;
  } lone[] = {
      {R"({"cmd":"ping","id":"a","p":"\ud83d"})", "ping", "a"},
      {R"({"p":{"t":"x\ud83d\u0041"},"cmd":"addRow","id":"b"})", "addRow", "b"},
      {R"({"cmd":"ping","p":["\ude00"],"id":"c"})", "ping", "c"},
      {R"({"cmd":"ping","id":"\ud83d"})", "ping", "\xEF\xBF\xBD"},
      {R"({"cmd":"addRow","id":"g","p":{"time":1e400}})", "addRow", "g"},
      {R"({"p":[-1E+999,"\ud83d"],"cmd":"ping","id":"h"})", "ping", "h"},
      {R"({"cmd":"ping","p":{"1e400":-2e308},"id":"i"})", "ping", "i"},
      {R"({"cmd":"ping","id":"j","p":["\udfff",1e400]})", "ping", "j"},
  };
  for (const auto& c : lone) {
    Result<InPacketT> in = DecodeRequest(c.frame);
    ASSERT_TRUE(in) << c.frame << ": " << in.error().Text();
    EXPECT_TRUE(in->Refused.Is(errs::BadPacket)) << c.frame;
    EXPECT_EQ(in->Command, c.cmd);
    EXPECT_EQ(in->Id, c.id);
  }
  for (const char* fine : {R"({"cmd":"ping","id":"d","p":"\ud83d\ude00"})", R"({"cmd":"ping","id":"e","p":"\\ud83d"})"}) {
    Result<InPacketT> in = DecodeRequest(fine);
    ASSERT_TRUE(in) << fine;
    EXPECT_FALSE(in->Refused) << fine;
  }
  // Otherwise malformed: still no request.
  for (const char* bad : {R"({"cmd":"ping","id":"f","p":"\ud83d")", R"({"cmd":"ping","id":"f","p":[1e400,01]})",
                          R"({"cmd":1e400,"id":"f"})"})
    EXPECT_FALSE(DecodeRequest(bad)) << bad;
}

// "p" read flat holds what its tree holds: the last of a repeated key, a
// nested value whole, and the same tree when a handler asks for one; the
// memory bound and depth count it as its tree.
TEST(Packet, ParamsReadFlatAreTheTree) {
  const char* frames[] = {
      R"({"cmd":"addRow","p":{"baseName":"b","seriesId":"1","time":5,"value":[1,{"x":null}],"q":192}})",
      R"({"p":{"a":1,"b":"x","a":true,"c":{}},"cmd":"getValue","p":{"a":2,"k":[]}})",
      R"({"cmd":"getCP","p":{"a":1,"p":{"q":2}},"p":7})",
      R"({"cmd":"getCP","p":7,"p":{"z":"1","y":2.5,"x":null,"w":false,"v":"","u":1,"t":2,"s":3,"r":4,"q":5,"o":6,"z":"2"}})",
      R"({"cmd":"getCP","p":{}})",
  };
  for (const char* frame : frames) {
    Result<InPacketT> in = DecodeRequest(frame);
    ASSERT_TRUE(in) << frame;
    Result<Value> tree = ParseJson(frame);
    ASSERT_TRUE(tree);
    const Value& want = tree->IfMap()->at("p");
    const ParamsT p = in->Params();
    ASSERT_EQ(static_cast<bool>(p), want.IfMap() != nullptr) << frame;
    if (const ValueMap* m = want.IfMap()) {
      for (const auto& [k, v] : *m) EXPECT_EQ(*p.Find(k), v) << frame << " " << k;
    }
    in->TreeParams();
    EXPECT_FALSE(in->Flat);
    EXPECT_EQ(in->Param, want) << frame;
  }
  const std::string deep = R"({"cmd":"getCP","p":)" + std::string(63, '[') + std::string(63, ']') + "}";
  EXPECT_TRUE(DecodeRequest(deep));
  const std::string deeper = R"({"cmd":"getCP","p":{"a":)" + std::string(63, '[') + std::string(63, ']') + "}}";
  Result<InPacketT> over = DecodeRequest(deeper);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), ParseJson(deeper, kMaxJsonDepth).error().Text());
  std::string wide = R"({"cmd":"addRow","id":"w","p":{)";
  for (int i = 0; i < 2000; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += R"("e":0}})";
  Result<InPacketT> big = DecodeRequest(wide, 64 << 10);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->Refused.Is(errs::BadPacket));
  EXPECT_EQ(big->Id, "w");
  Result<InPacketT> fits = DecodeRequest(wide);
  ASSERT_TRUE(fits);
  EXPECT_FALSE(fits->Refused);
  EXPECT_EQ(*fits->Params().Find("k1999"), Value::F64(1999));
}

// Large replies give their buffers back for the next page.
TEST(Packet, AReplyBufferIsReused) {
  std::string text = ReplyBuffer(1 << 20);
  ASSERT_GE(text.capacity(), size_t{1} << 20);
  text.assign(1000, 'x');
  const char* at = text.data();
  std::shared_ptr<const std::string> frame = ShareReply(std::move(text));
  EXPECT_EQ(*frame, std::string(1000, 'x'));
  frame.reset();
  EXPECT_EQ(ReplyBuffer(1 << 20).data(), at);
}

// Decode errors name the fault and where it is, never the client's text.
TEST(Packet, DecodeErrorsCarryNoClientText) {
  const char* secret = "hunter2secret";
  for (std::string frame : {std::string(R"({"cmd":"addUser","p":{"password":"hunter2secret)"),
                            std::string(R"({"cmd":"addUser","p":{"password":hunter2secret}})"),
                            std::string(R"({"cmd":"addUser","p":{"password":"hunter2secret"},}})"),
                            // Malformed after the overflow: still an error, the overflow's.
                            std::string(R"({"cmd":"addUser","p":{"hunter2secret":1e999})"),
                            std::string("{\"cmd\":\"addUser\",\"p\":{\"password\":\"hunter2secret\x01\"}}")}) {
    Result<InPacketT> r = DecodeRequest(frame);
    ASSERT_FALSE(r) << frame;
    EXPECT_EQ(r.error().Text().find(secret), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().rfind("json: ", 0), 0u) << r.error().Text();
  }
}

// A page written as the reply is encoded gives the bytes of one written
// beforehand, beside other entries, escapes and an error.
TEST(Packet, ADeferredEntryEncodesAsAWrittenOne) {
  auto page = [](JsonWriter& w) {
    w.BeginObject();
    w.Key("Recs"), w.BeginArray(), w.Int(1), w.String("a<\"b"), w.EndArray();
    w.EndObject();
  };
  for (const char* other : {"", "A", "Z"}) {
    ReplyT written("get\"Range", "i\x01d"), deferred("get\"Range", "i\x01d");
    for (ReplyT* r : {&written, &deferred}) {
      if (*other) r->Put(other, Value::F64(7));
      r->Code = 14003, r->Description = "#14003 <x>";
    }
    written.PutWith("Data", page);
    deferred.PutDeferred("Data", 10, page);
    ASSERT_TRUE(written.Encode());
    EXPECT_EQ(*deferred.Encode(), *written.Encode()) << other;
  }
  ReplyT bad("c", "i");
  bad.PutDeferred("Data", 0, [](JsonWriter& w) { w.Double(std::nan("")); });
  EXPECT_FALSE(bad.Encode());
  bad.PutRaw("Data", "1");  // an entry put again replaces the deferred one
  EXPECT_EQ(*bad.Encode(), R"({"cmd":"c","id":"i","p":{"Data":1},"code":0,"desc":""})");
}

// A reply laid out whole in one buffer gives the bytes of the same entry put
// as encoded JSON, copied or moved, with an error filled in after it, and
// once another entry joins it; a short one leaves its large buffer.
TEST(Packet, AWholeReplyEncodesAsAnEntryPutRaw) {
  const std::string value = R"([{"type":0,"name":"a\u003cb"}])";
  // Room for the value only, and far more (a search for one name).
  for (const auto& [other, room] : std::vector<std::pair<const char*, size_t>>{
           {"", 0}, {"A", 0}, {"Z", 0}, {"", size_t{4} << 20}}) {
    ReplyT raw("find\"Items", "i\x01d"), whole("find\"Items", "i\x01d");
    raw.PutRaw("FindItems", value);
    std::string text = whole.WholeHead("FindItems", value.size() + room);
    text += value;
    whole.PutWhole("FindItems", std::move(text));
    for (ReplyT* r : {&raw, &whole}) {
      if (*other) r->Put(other, Value::F64(7));
      r->Code = 14003, r->Description = "#14003 <x>";
    }
    const std::string want = *raw.Encode();
    EXPECT_EQ(*whole.Encode(), want) << other;
    const std::string sent = std::move(*std::move(whole).Encode());
    EXPECT_EQ(sent, want) << other;
    EXPECT_LT(sent.capacity(), size_t{1} << 20);
  }
}

// A large reply buffer given back serves the next reply of its kind even
// when that one is a little longer (a search after a creation), so that
// reply faults in no fresh memory.
TEST(Packet, AReplyBufferServesASlightlyLongerReplyAgain) {
  const size_t n = (size_t{3} << 20) + 12345;
  std::string first = ReplyBuffer(n);
  const char* at = first.data();
  GiveReplyBuffer(std::move(first));
  std::string next = ReplyBuffer(n + 200);
  EXPECT_EQ(next.data(), at);
  EXPECT_GE(next.capacity(), n + 200);
  GiveReplyBuffer(std::move(next));
}

}  // namespace
}  // namespace vel::web
