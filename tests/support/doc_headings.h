#pragma once
// The third-level headings ("### ...") of a document of docs/, for the tests
// that check a dispatch table against its protocol reference.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vel::testing {

// Every line of the file that begins with "### ", in order; a file that
// cannot be opened fails the calling test.
inline std::vector<std::string> DocHeadings(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("### ")) out.push_back(line);
  return out;
}

// Whether one of the headings holds `text`.
inline bool AnyHolds(const std::vector<std::string>& headings, const std::string& text) {
  for (const std::string& h : headings)
    if (h.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace vel::testing
