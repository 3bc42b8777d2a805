/*
 * Turns each code byte of a connection into a row of a fixed 256-entry table and acts on the row's
 * kind. CommandLoop reads the byte and hands it to RunCommand, which ends the phase, does nothing,
 * answers an unknown code, or checks the row's flag through Permitted and calls the handler. A
 * handler reads its own packet, so a refused command has its packet discarded here; otherwise the
 * next code would be read from inside it. The stop flag is looked at between commands, so a
 * running one is finished first.
 */
#include "tcp/commands/dispatch.h"

#include <chrono>

#include "common/duration.h"
#include "common/errors.h"
#include "common/logger.h"
#include "tcp/commands/handlers.h"
#include "tcp/commands/reply_texts.h"

namespace vel::tcp {

namespace {

using P = server::PermissionT;
using K = CommandT::Kind;

std::array<CommandT, 256> BuildTable() {
  // Rows not set below keep the defaults, kind Unknown with a null handler, so code 47 or 61 is
  // answered as an unknown packet.
  std::array<CommandT, 256> t{};
  auto set = [&](uint8_t code, Error (*h)(ConnT&), bool P::*flag = nullptr, bool packet = true) {
    t[code] = CommandT{K::Handler, h, flag, packet};
  };
  t[0].kind = K::End;
  t[50].kind = t[51].kind = t[52].kind = K::Nothing;

  set(1, fBaseCreate, &P::CreateBase);
  set(2, fBaseOpen);
  set(3, fBaseGetInfo);
  set(4, fBaseGetList, nullptr, false);
  set(5, fBaseRemove, &P::DeleteBase);
  set(6, fBaseUpdate, &P::CreateBase);
  set(7, fBaseClose);
  set(8, fSeriesCreate, &P::CreateSeries);
  set(9, fSeriesRemove, &P::DeleteSeries);
  set(10, fSeriesUpdate, &P::CreateSeries);
  set(11, fSeriesGetAll);
  set(12, fSeriesGetInfo);
  set(13, fUserGetList, nullptr, false);
  set(14, fUserGetInfo);
  set(15, fUserCreate, &P::CreateUser);
  set(16, fUserRemove, &P::DeleteUser);
  set(17, fUpdateUser, &P::CreateUser);
  set(18, fPropsGetList, nullptr, false);
  set(19, fPropsGetInfo);
  set(20, fPropsSet, &P::CreateUser);  // changing server properties is the administrator's
  set(21, fDataGetBoundary);
  set(22, fDataGetCP);
  set(23, fDataGetFromCP);
  set(24, fDataGetRangeFromCP);
  set(25, fGetRangeDirection);
  set(26, fDataAddRow, &P::CreateSeries);
  set(27, fDataDeleteRow, &P::DeleteSeries);
  set(28, fDataDeleteRows, &P::DeleteSeries);
  set(29, fAddRowCache, &P::CreateSeries);
  set(30, fGetValueAtTime);
  set(31, fMathFunc);
  set(32, fAddRows, &P::CreateSeries);
  set(33, fGetLastValue);
  set(34, fSeriesGetInfoById);
  set(35, fGetAddRowCacheErrors, nullptr, false);
  set(36, fBaseRepair, &P::CreateBase);  // a repair takes the base away from everyone
  set(37, fBaseGetTransitValue);
  set(38, fBaseSetTransitValue);
  set(39, fBaseRemoveTransitValue);
  set(40, fGroupAdd);
  set(41, fGroupUpdate);
  set(42, fGroupDelete);
  set(43, fGroupGetAll);
  set(44, fGroupGetRefs);
  set(45, fGroupAddRefs);
  set(46, fGroupRemoveRefs);
  set(60, fBaseStat);
  return t;
}

// "unknown packet" after dropping what the reader holds.
Error AnswerUnknown(ConnT& c) {
  VLOG_ERROR(texts::UnknownPacket.Message);
  c.DropBuffered();
  return c.SendError(texts::UnknownPacket);
}

}  // namespace

const std::array<CommandT, 256>& CommandTable() {
  // Built on the first call; initialization of a function-local static is thread-safe, so
  // connections on several threads may ask at once.
  static const std::array<CommandT, 256> table = BuildTable();
  return table;
}

bool Permitted(const server::LoginsT& users, std::string_view login, bool P::*flag) {
  // Looks the login up anew for each flagged command, so a user disabled, removed or stripped of
  // the flag after logging in is refused from the next one on.
  auto u = users.Get(login);
  return u.ok() && !(*u)->Disabled && (*u)->Permission.*flag;
}

Error RunCommand(ConnT& c, uint8_t code, const DispatchEnv& env, bool& end) {
  // A uint8_t cannot exceed 255, so the index always falls inside the 256 rows.
  const CommandT& cmd = CommandTable()[code];
  switch (cmd.kind) {
    case K::End:
      end = true;
      return {};
    case K::Nothing:
      return {};
    case K::Unknown:
      return AnswerUnknown(c);
    case K::Handler:
      break;
  }
  if (cmd.flag != nullptr && !Permitted(env.users, c.user.Login, cmd.flag)) {
    // The packet is consumed by streaming so that the next code is read
    // where the client put it; one that cannot be read gets no reply.
    if (cmd.packet) {
      if (Error e = c.DiscardPacket(); !e.ok()) return e;
    }
    return c.SendError(errs::IncorrectAccesDenied);
  }
  return cmd.handler(c);
}

void CommandLoop(ConnT& c, const DispatchEnv& env) {
  for (;;) {
    if (env.stop.load()) return;
    auto code = c.ReadByte();
    if (!code.ok()) {
      // Only a time-out is worth another read; anything else (the end of
      // the stream, a reset, a shut-down socket) would fail again at once.
      if (code.error().Is(ErrTimeout)) {
        VLOG_ERROR(code.error());
        // The expired deadline is cleared before the retry; going round also checks the stop flag
        // again.
        c.ClearDeadline();
        continue;
      }
      return;
    }
    // Sampled once per command, so a level raised while the command runs cannot log a duration
    // from an unset start.
    const bool debug = logger::DebugLevel.load(std::memory_order_relaxed) >= 2;
    std::chrono::steady_clock::time_point start;
    if (debug) {
      VLOG_DEBUG("ip:", c.Remote(), "tcp cmd:", static_cast<int>(*code));
      start = std::chrono::steady_clock::now();
    }
    bool end = false;
    Error e = RunCommand(c, *code, env, end);
    // Comes before the checks of end and e, so no outcome of the command skips it.
    c.ReleaseLarge();
    if (end) return;
    if (!e.ok()) VLOG_ERROR(e);
    if (debug) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
      VLOG_DEBUG("ip:", c.Remote(), " tcp cmd:", static_cast<int>(*code), "end", ShortDur(ns));
    }
  }
}

}  // namespace vel::tcp
