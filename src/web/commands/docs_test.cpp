// Every command name of the command table is named, in backquotes, in a
// heading of the web protocol reference, and every value of the error table
// and every text the range queries answer without a code has its row there,
// so that a command or an error added without its documentation fails here.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/doc_headings.h"
#include "web/commands/command_table.h"
#include "web/protocol/reply_texts.h"

namespace vel::web {
namespace {

TEST(WebDocs, EveryCommandNameHasAHeading) {
  const std::vector<std::string> headings = vel::testing::DocHeadings(VELMAR_DOCS_DIR "/web.md");
  const std::vector<std::string> names = Commands().Names();
  EXPECT_FALSE(names.empty());
  for (const std::string& name : names) EXPECT_TRUE(vel::testing::AnyHolds(headings, "`" + name + "`")) << name;
}

TEST(WebDocs, EveryErrorValueHasARowOfTheErrorTable) { vel::testing::ExpectErrorTable(VELMAR_DOCS_DIR "/web.md"); }

TEST(WebDocs, EveryTextHasARowOfTheTableOfTexts) {
  vel::testing::ExpectTextTable(VELMAR_DOCS_DIR "/web.md", texts::AllTexts());
}

}  // namespace
}  // namespace vel::web
