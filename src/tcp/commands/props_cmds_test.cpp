// The change events of the property command; replies and refusals are
// tested against the real process.

#include "tcp/commands/handlers.h"
#include "tcp/testing/admin_testing.h"

namespace vel::tcp {
namespace {

using testing::ErrorReply;
using testing::kAck;
using testing::Req;

class PropsCmdsTest : public testing::AdminTest {};

// The complete event text around the one changed property. It is compared as a string, so key
// order counts; an empty inst gives an empty PropsInst object.
std::string PropsEvent(const std::string& inst) {
  return R"({"type":9,"event":{"cmd":"updateProps","id":"","p":{"PropsInst":{)" + inst +
         R"(}},"code":0,"desc":""}})";
}

// Records in their declared key order.
TEST_F(PropsCmdsTest, AChangeIsAnnouncedWithTheValueAsSent) {
  const struct {
    const char* name;
    Req req;
    std::string inst;
  } cases[] = {
      {"port", Req().Text("port").Int(8000), R"("port":8000)"},
      {"read_cache_size", Req().Text("read_cache_size").Int(50), R"("read_cache_size":50)"},
      {"looping", Req().Text("looping").Byte(2).Text("1h"), R"("looping":{"type":2,"lt":"1h"})"},
      {"baseAutoRepair", Req().Text("baseAutoRepair").Bool(true), R"("baseAutoRepair":true)"},
      {"web_client_api", Req().Text("web_client_api").Text("127.0.0.1").Int(9000).Bool(true).Text("30s"),
       R"("web_client_api":{"enable":true,"port":9000,"address":"127.0.0.1","timeout":"30s"})"},
      {"address", Req().Text("address").Text("<x>"), ""},  // refused: no event
      {"unknown", Req().Text("nothing").Int(1), ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<uint8_t> reply = Call(fPropsSet, k.req);
    // The one refused case: its setter rejects the text, so the coded error comes back and no
    // event may follow.
    if (std::string_view(k.name) == "address") {
      EXPECT_EQ(reply, ErrorReply("#11040 invalid ip address"));
      EXPECT_TRUE(Events().empty());
      continue;
    }
    EXPECT_EQ(reply, kAck);
    // Exactly one event for each acknowledged change, the unknown name included, whose PropsInst
    // is empty.
    EXPECT_EQ(Events(), std::vector<std::string>{PropsEvent(k.inst)});
  }
  // The event announced 50, the value sent, while the configuration holds 100: the announcement
  // does not show what the setter stored.
  EXPECT_EQ(Cfg->ReadCacheSize(), 100);
  // The timeout was the last field of the web_client_api case, so this shows it reached the
  // configuration too.
  EXPECT_EQ(Cfg->WebTimeout(), "30s");
}

}  // namespace
}  // namespace vel::tcp
