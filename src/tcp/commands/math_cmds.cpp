// The aggregate query (code 31): the engine's results over a time range of
// one series, answered as one compact JSON text.

#include <algorithm>
#include <string>

#include "common/errors.h"
#include "common/json_writer.h"
#include "common/logger.h"
#include "engine/base/engine.h"
#include "engine/base/read_query.h"
#include "engine/reads/aggregates.h"
#include "tcp/commands/handlers.h"
#include "tcp/commands/handles.h"
#include "tcp/commands/reply_texts.h"

namespace vel::tcp {

// Fields are taken in wire order: handle, series id, minimum, maximum, algorithm. The first one
// missing ends the command with its own text, before the engine is asked.
Error fMathFunc(ConnT& c) {
  Result<SeriesRequest> req = ReadSeriesRequest(c);
  if (!req) return req.error();
  TideBufT& rd = req->rd;
  std::optional<int64_t> min = rd.GetInt();
  if (!min) return c.SendError(texts::InvalidMinTime);
  std::optional<int64_t> max = rd.GetInt();
  if (!max) return c.SendError(texts::InvalidMaxTime);
  std::optional<int64_t> algorithm = rd.GetInt();
  if (!algorithm) return c.SendError(texts::InvalidAlgorithm);
  if (DetailLog()) VLOG_DEBUG("DataMathFunc", req->id, *min, *max, *algorithm);

  engine::ReadResult r;
  if (Error e = req->db->Read(engine::ReadQuery::Aggregate(req->id, *min, *max, *algorithm), r, c.Ctx()))
    return c.SendError(e);
  JsonWriter w;
  // A read that yields no values is written from an empty map, so the null pointer is not
  // followed.
  engine::WriteMathResult(w, r.values ? *r.values : ValueMap{});
  if (w.error()) return c.SendError(w.error());
  const std::string& text = w.str();
  // The text needs 4 more bytes for its length prefix, and small answers get 1000: 200 characters
  // ask for 1000 bytes, 2000 for 2004.
  TideBufT pkt = TideBufT::NewFlow(0, static_cast<int64_t>(std::max<size_t>(text.size() + 4, 1000)));
  pkt.AddString(text);
  return c.LogWrite(c.SendPacket(pkt));
}

}  // namespace vel::tcp
