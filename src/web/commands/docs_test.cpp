// Every command name of the command table is named, in backquotes, in a
// heading of the web protocol reference, so that a command added without
// its documentation fails here.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/doc_headings.h"
#include "web/commands/command_table.h"

namespace vel::web {
namespace {

TEST(WebDocs, EveryCommandNameHasAHeading) {
  const std::vector<std::string> headings = vel::testing::DocHeadings(VELMAR_DOCS_DIR "/web.md");
  const std::vector<std::string> names = Commands().Names();
  EXPECT_FALSE(names.empty());
  for (const std::string& name : names) EXPECT_TRUE(vel::testing::AnyHolds(headings, "`" + name + "`")) << name;
}

}  // namespace
}  // namespace vel::web
