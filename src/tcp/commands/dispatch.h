#pragma once
// The command phase of a logged-in TCP connection: read a command code,
// check the permission flag its row names against the user's current
// record, run its handler, log the handler's error, read the next code.

#include <array>
#include <atomic>
#include <cstdint>

#include "common/error.h"
#include "server/users/users.h"
#include "tcp/conn/conn.h"

namespace vel::tcp {

// One row of the table of command codes.
struct CommandT {
  enum class Kind : uint8_t {
    Unknown,  // "unknown packet"
    End,      // 0: ends the connection, the session is kept
    Nothing,  // 50-52: no read, no reply
    Handler,  // a command
  };
  Kind kind = Kind::Unknown;
  Error (*handler)(ConnT&) = nullptr;  // set for Handler
  // The flag the user must hold; null when the command is open to every
  // logged-in connection.
  bool server::PermissionT::*flag = nullptr;
  bool packet = false;  // a request packet follows the code
};

// The table, indexed by code.
const std::array<CommandT, 256>& CommandTable();

struct DispatchEnv {
  server::LoginsT& users;          // flags are checked against the current record
  const std::atomic<bool>& stop;  // the server is stopping
};

// Whether the user registered under `login` may run a command needing
// `flag`: it exists, is not disabled and holds the flag.
bool Permitted(const server::LoginsT& users, std::string_view login,
               bool server::PermissionT::*flag);

// Runs one command whose code has been read; the error is the command's
// (for the log). Sets `end` when the code ends the connection.
Error RunCommand(ConnT& c, uint8_t code, const DispatchEnv& env, bool& end);

// The command loop: returns when the connection is to end (code 0, the end
// of the stream or a broken connection, a stop of the server). Read
// time-outs of the code byte are logged and the loop goes on; every other
// read failure ends it.
void CommandLoop(ConnT& c, const DispatchEnv& env);

}  // namespace vel::tcp
