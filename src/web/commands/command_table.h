#pragma once
// The one table of the JSON protocol's commands: by exact name (case
// matters), each row with its handler, the permission it needs, the code of
// a failure outside the errors' table, the event it publishes and whether
// it runs as soon as it is decoded. Read-only; thread safe.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/commands/command.h"

namespace vel::web {

class CommandTableT {
 public:
  // rows: sorted by name, each name once; must outlive the table.
  explicit CommandTableT(std::span<const CommandT> rows) : rows_(rows) {}

  const CommandT* Find(std::string_view name) const;
  // Every name, in ascending order.
  std::vector<std::string> Names() const;
  // Whether the command runs as soon as it is decoded (a quick command, or
  // an unknown name, which only gets its error).
  bool IsQuick(std::string_view name) const;

 private:
  std::span<const CommandT> rows_;
};

// The protocol's table.
const CommandTableT& Commands();

}  // namespace vel::web
