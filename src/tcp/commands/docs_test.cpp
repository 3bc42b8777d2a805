// Every command code of the dispatch table has its own heading ("### <code> ")
// in the protocol reference, and every value of the error table and every
// text the commands answer without a code its row, so that a command or an
// error added without its documentation fails here.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/doc_headings.h"
#include "tcp/commands/dispatch.h"
#include "tcp/commands/reply_texts.h"

namespace vel::tcp {
namespace {

TEST(TcpDocs, EveryCommandCodeHasAHeading) {
  const std::vector<std::string> headings = vel::testing::DocHeadings(VELMAR_DOCS_DIR "/tcp.md");
  const auto& table = CommandTable();
  int handlers = 0;
  for (size_t code = 0; code < table.size(); ++code) {
    if (table[code].kind != CommandT::Kind::Handler) continue;
    ++handlers;
    EXPECT_TRUE(vel::testing::AnyHolds(headings, "### " + std::to_string(code) + " ")) << "code " << code;
  }
  EXPECT_GT(handlers, 0);
}

TEST(TcpDocs, EveryErrorValueHasARowOfTheErrorTable) { vel::testing::ExpectErrorTable(VELMAR_DOCS_DIR "/tcp.md"); }

TEST(TcpDocs, EveryTextHasARowOfTheTableOfTexts) {
  vel::testing::ExpectTextTable(VELMAR_DOCS_DIR "/tcp.md", texts::AllTexts());
}

}  // namespace
}  // namespace vel::tcp
