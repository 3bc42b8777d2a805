#pragma once
// The third-level headings ("### ...") of a document of docs/, for the tests
// that check a dispatch table against its protocol reference, and the check
// of a document's error table against the server's.

#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"

namespace vel::testing {

// Whether one of the headings holds `text`.
inline bool AnyHolds(const std::vector<std::string>& headings, const std::string& text) {
  for (const std::string& h : headings)
    if (h.find(text) != std::string::npos) return true;
  return false;
}

// Every line of the file that begins with `prefix`, in order; a file that
// cannot be opened fails the calling test.
inline std::vector<std::string> DocLines(const std::string& path, std::string_view prefix) {
  std::vector<std::string> out;
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) out.push_back(line);
  return out;
}

// Every line of the file that begins with "### ", in order.
inline std::vector<std::string> DocHeadings(const std::string& path) { return DocLines(path, "### "); }

// The document holds a row "| <code> | <text> | <meaning> | <commands> |"
// for every value of the error table, with a meaning and a commands cell
// that are not empty, and no row of a code the table does not have.
inline void ExpectErrorTable(const std::string& path) {
  std::set<std::string> known;
  for (const std::string& row : DocLines(path, "| "))
    if (row.size() > 2 && row[2] >= '1' && row[2] <= '9') known.insert(row);
  std::set<int64_t> codes;
  for (const PrjError* e : errs::AllErrors()) {
    codes.insert(e->Code);
    const std::string head = "| " + std::to_string(e->Code) + " | " + std::string(e->Message) + " | ";
    bool found = false;
    for (const std::string& row : known) {
      if (!row.starts_with(head)) continue;
      found = true;
      const std::string rest = row.substr(head.size());
      const size_t bar = rest.find(" | ");
      EXPECT_TRUE(bar != std::string::npos && bar > 0 && rest.size() > bar + 5) << row;
    }
    EXPECT_TRUE(found) << path << ": no row for " << e->Text();
  }
  // A row for a code the table lacks would document an error no one sends.
  for (const std::string& row : known) {
    const size_t end = row.find(" |", 2);
    const std::string cell = row.substr(2, end - 2);
    if (cell.find_first_not_of("0123456789") != std::string::npos || cell.size() < 5) continue;
    EXPECT_TRUE(codes.count(std::stoll(cell))) << path << ": " << row;
  }
}

}  // namespace vel::testing
