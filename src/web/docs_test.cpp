// Every command name of the dispatch table is named, in backquotes, in a
// heading of the web protocol reference, so that a command added without its documentation
// fails here.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "web/dispatch.h"

namespace vel::web {
namespace {

TEST(WebDocs, EveryCommandNameHasAHeading) {
  std::ifstream in(VELMAR_DOCS_DIR "/web.md");
  ASSERT_TRUE(in) << VELMAR_DOCS_DIR "/web.md";
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> headings;
  for (std::string line; std::getline(text, line);)
    if (line.starts_with("### ")) headings.push_back(line);
  const std::vector<std::string> names = Commands().Names();
  EXPECT_FALSE(names.empty());
  for (const std::string& name : names) {
    const std::string quoted = "`" + name + "`";
    bool found = false;
    for (const std::string& h : headings) found = found || h.find(quoted) != std::string::npos;
    EXPECT_TRUE(found) << name;
  }
}

}  // namespace
}  // namespace vel::web
