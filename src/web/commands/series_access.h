#pragma once
// The steps the data, aggregate and search commands share: reading the base
// name and series id of a request, finding the base, having its engine open
// for the command, and finding the series with its decoder and time rule.
//
// Engine lifetime: a command keeps the engine it works on (a shared
// reference) until it ends. When another holder closes the base meanwhile,
// the engine refuses the command's operations with BaseNotOpened; nothing
// reads a closed engine.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/convert.h"
#include "common/deadline.h"
#include "common/error.h"
#include "engine/registry/bases.h"
#include "engine/base/engine.h"
#include "engine/base/read_query.h"
#include "engine/series/series.h"
#include "web/commands/command.h"

namespace vel::web {

// The web time-out (web_client_api.timeout; one minute when unset).
std::chrono::nanoseconds WebTimeout(const CfgT& cfg);
// The command's bound: the web time-out from now, or earlier the request's
// cancel (a "cancel" command, or the end of the session).
engine::Deadline CommandDeadline(const CommandCtx& c);

// What a command works on once its base and series are found.
struct SeriesTargetT {
  engine::BasePtr base;
  std::shared_ptr<engine::Engine> db;
  int64_t id = 0;
  engine::SeriesPtr series;
  Decoder dec = nullptr;  // of the series' type; null for the raw bytes
  bool ms = false;        // the series speaks milliseconds (view_time_mod 0)
};

// The head of a request: p an object (BadPacket), "baseName" a text
// (IncorrectBaseName).
struct CommandHead {
  ParamsT p;
  std::string name;
};
Result<CommandHead> ReadHead(const CommandCtx& c);
// "seriesId" a text holding a decimal integer, else IncorrectSeriesId;
// into t.id.
Error ReadId(ParamsT p, SeriesTargetT& t);
// The head and then the series id: the first checks of most commands.
Result<CommandHead> ReadHeadAndId(const CommandCtx& c, SeriesTargetT& t);

// "timeMin" and "timeMax": numbers (IncorrectParamTimeMin, ...Max), checked
// before the series is known, then converted by its rule (or always from
// milliseconds, for the aggregates), each refused with its own error when
// its stored form does not fit.
struct SpanParamsT {
  double min = 0, max = 0;
  struct Stored {
    int64_t min = 0, max = 0;
  };
  Result<Stored> ByRule(bool ms) const;
  Result<Stored> FromMs() const;
};
Result<SpanParamsT> SpanParams(ParamsT p);

// The registered base of that name (BaseNotFound).
Result<engine::BasePtr> LookupBase(const CommandCtx& c, const std::string& name);

// The engine for the command, as the registry's record holds it after this
// step. hold false (the data commands): the base is connected for the
// session only when it has no engine. hold true (the aggregate query): it
// is connected for the session also when the session does not hold it yet,
// so the session always holds it afterwards. Connect's error, or
// BaseNotOpened when the engine went away at once.
Result<std::shared_ptr<engine::Engine>> CommandEngine(CommandCtx& c, const engine::BasePtr& b, bool hold);

// The series t.id of t.db, with its decoder and time rule. Reserved ids (the
// base's own series table) and unknown ones: IncorrectSeriesId.
Error LoadSeries(SeriesTargetT& t);

// The boundary record {"Min","Max","Count","Size","StartCP","EndCP"} of
// the engine's boundary: times divided by div, the size of its blocks
// readable, the points of its first row and of its newest row.
void WriteBoundary(JsonWriter& w, const engine::Engine& db, const engine::Boundary& b, int64_t div);

}  // namespace vel::web
