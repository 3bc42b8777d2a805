/*
 * Runs AddressPart over a table of remote texts with IPv4, bracketed IPv6 and no port, and prints
 * the remote of a row that differs.
 */
#include "web/http/login.h"

#include <gtest/gtest.h>

namespace vel::web {
namespace {

TEST(LoginAddress, TheWholeAddressWithoutThePort) {
  const struct {
    const char* remote;
    const char* address;
  } cases[] = {
      {"10.0.0.1:5000", "10.0.0.1"},
      {"[::1]:5000", "[::1]"},
      {"[fe80::1:2]:5000", "[fe80::1:2]"},
      {"[2001:db8::7]:1", "[2001:db8::7]"},
      {"?", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressPart(c.remote), c.address) << c.remote;
}

}  // namespace
}  // namespace vel::web
