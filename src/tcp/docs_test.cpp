// Every command code of the dispatch table has its own heading in the
// protocol reference, so that a command added without its documentation
// fails here.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tcp/dispatch.h"

namespace vel::tcp {
namespace {

TEST(TcpDocs, EveryCommandCodeHasAHeading) {
  std::ifstream in(VELMAR_DOCS_DIR "/tcp.md");
  ASSERT_TRUE(in) << VELMAR_DOCS_DIR "/tcp.md";
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = "\n" + text.str();
  const auto& table = CommandTable();
  int handlers = 0;
  for (size_t code = 0; code < table.size(); ++code) {
    if (table[code].kind != CommandT::Kind::Handler) continue;
    ++handlers;
    EXPECT_NE(doc.find("\n### " + std::to_string(code) + " "), std::string::npos) << "code " << code;
  }
  EXPECT_GT(handlers, 0);
}

}  // namespace
}  // namespace vel::tcp
