#pragma once
// The third-level headings ("### ...") of a document of docs/, for the tests
// that check a dispatch table against its protocol reference, and the checks
// of a document's error table and table of texts against the server's.

#include <fstream>
#include <set>
#include <span>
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

// The document's table of texts, the rows between "<!-- text table -->" and
// "<!-- end of the text table -->", holds a row "| <text> | <meaning> |
// <commands> |" for every text, with cells that are not empty, and no row
// of a text that is not one of them. A text that ends in a space is
// followed by a variable part: its row's cell begins with the text.
inline void ExpectTextTable(const std::string& path, std::span<const Sentinel* const> texts) {
  std::vector<std::string> rows;
  {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
      if (line == "<!-- text table -->") inside = true;
      else if (line == "<!-- end of the text table -->") inside = false;
      else if (inside && line.starts_with("| ") && !line.starts_with("| Text |")) rows.push_back(line);
    }
  }
  auto names = [](const std::string& cell, std::string_view text) {
    if (text.ends_with(' ')) return cell.starts_with(text) && cell.size() > text.size();
    return cell == text;
  };
  std::vector<bool> used(rows.size());
  for (const Sentinel* t : texts) {
    bool found = false;
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string& row = rows[i];
      const size_t end = row.find(" | ", 2);
      if (end == std::string::npos || !names(row.substr(2, end - 2), t->Message)) continue;
      found = used[i] = true;
      const std::string rest = row.substr(end + 3);
      const size_t bar = rest.find(" | ");
      EXPECT_TRUE(bar != std::string::npos && bar > 0 && rest.size() > bar + 5) << row;
    }
    EXPECT_TRUE(found) << path << ": no row for the text " << t->Message;
  }
  EXPECT_FALSE(rows.empty()) << path << ": no table of texts";
  // A row no text names would document a text no one sends.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(used[i]) << path << ": " << rows[i];
}

}  // namespace vel::testing
