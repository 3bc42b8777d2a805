#pragma once
// A user registry of its own for TCP tests, over a store in a scratch
// folder, and the bytes of replies the tests compare with.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/endian.h"
#include "server/testing/server_testing.h"
#include "server/users/users.h"
#include "store/project.h"
#include "support/scratch.h"

namespace vel::tcp::testing {

class TestUsers {
 public:
  TestUsers() {
    server::testing::OpenStore(prj_, dir_.path());
    if (users.Load(*prj_.DB, dir_.path())) std::abort();
  }

  // Adds a user with the password and the permissions `set` gives it.
  template <class F>
  server::UserT Add(std::string_view login, std::string_view password, F set) {
    server::UserT u;
    u.Login = std::string(login);
    u.Salt = server::LoginsT::NewSalt();
    u.Password = server::PasswordHash(password, u.Salt);
    set(u);
    Result<server::UserT> made = users.Create(u);
    if (!made.ok()) std::abort();
    return *made;
  }
  server::UserT Add(std::string_view login, std::string_view password) {
    return Add(login, password, [](server::UserT&) {});
  }

  server::LoginsT users;

 private:
  vel::testing::ScratchDir dir_;
  store::ProjectT prj_;
};

using Bytes = std::vector<uint8_t>;

// An error reply: 1, 4 + L, L, text.
inline Bytes ErrorReply(std::string_view text) {
  // Sized once and copied into (see DataReply).
  Bytes b(9 + text.size());
  b[0] = 1;
  StoreBE32(b.data() + 1, static_cast<uint32_t>(text.size() + 4));
  StoreBE32(b.data() + 5, static_cast<uint32_t>(text.size()));
  std::copy(text.begin(), text.end(), b.begin() + 9);
  return b;
}

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace vel::tcp::testing
