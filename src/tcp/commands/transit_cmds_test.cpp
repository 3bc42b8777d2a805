// The change events of the transit-value commands and what a set leaves in
// the base record; replies and refusals are tested against the real process.

#include "tcp/commands/handlers.h"
#include "tcp/testing/admin_testing.h"

namespace vel::tcp {
namespace {

using testing::ErrorReply;
using testing::kAck;
using testing::Req;

class TransitCmdsTest : public testing::AdminTest {};

TEST_F(TransitCmdsTest, SetAndRemoveAreAnnouncedAndLeaveTheBaseClosed) {
  MakeBase("t");
  ASSERT_EQ(Call(fBaseSetTransitValue, Req().Text("t").Text("k").Int(1).Int(5)), kAck);
  std::vector<std::string> ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].substr(0, 62), R"({"type":24,"event":{"cmd":"baseSetTransitValue","id":"","p":{")");
  EXPECT_NE(ev[0].find(R"("transit_values":{"k":5})"), std::string::npos) << ev[0];
  // The base record as its own writer writes it, keys in declared order.
  JsonWriter w;
  WriteJson(w, Base("t")->Props());
  EXPECT_NE(ev[0].find(R"("p":{"BaseInst":)" + w.str() + ","), std::string::npos) << ev[0];
  EXPECT_NE(ev[0].find(R"(},"baseName":"t","key":"k","val":5},"code":0,"desc":""}})"), std::string::npos) << ev[0];
  EXPECT_FALSE(Base("t")->IsOpen());

  ASSERT_EQ(Call(fBaseRemoveTransitValue, Req().Text("t").Text("k")), kAck);
  EXPECT_EQ(Events(), std::vector<std::string>{R"({"type":25,"event":{"cmd":"baseRemoveTransitValue","id":"",)"
                                               R"("p":{"baseName":"t","key":"k"},"code":0,"desc":""}})"});
  EXPECT_EQ(Call(fBaseGetTransitValue, Req().Text("t").Text("k")),
            ErrorReply("#11052 incorrect base transit value key"));
  // A refusal publishes nothing.
  EXPECT_EQ(Call(fBaseSetTransitValue, Req().Text("t").Text("k").Int(9)),
            ErrorReply("#11053 incorrect base transit value"));
  EXPECT_TRUE(Events().empty());
}

TEST_F(TransitCmdsTest, AValueOfAKindWithoutATagCannotBeRead) {
  MakeBase("t");
  Base("t")->SetTransitValue("list", Value::List({Value::I64(1)}));
  EXPECT_EQ(Call(fBaseGetTransitValue, Req().Text("t").Text("list")), ErrorReply("invalid type"));
}

}  // namespace
}  // namespace vel::tcp
