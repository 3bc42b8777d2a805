/*
 * Checks IsQuick on the protocol's table both ways: two quick commands and an unknown name give
 * true, six commands without the mark give false.
 */
#include "web/commands/command_table.h"

#include <gtest/gtest.h>

namespace vel::web {
namespace {

TEST(CommandTable, OnlyCommandsThatTakeNoSharedLockRunAsSoonAsDecoded) {
  for (std::string_view name : {"ping", "cancel", "no such command"}) EXPECT_TRUE(Commands().IsQuick(name)) << name;
  for (std::string_view name : {"getBaseList", "getServerInfo", "sendEvent", "getLastValue", "addRow", "getMath"})
    EXPECT_FALSE(Commands().IsQuick(name)) << name;
}

}  // namespace
}  // namespace vel::web
