/*
 * Answers one HTTP query on a series: parses the query values, reads through the engine and lays
 * the rows or the boundary out as JSON. RunApiQuery picks the query, resolves the base and opens
 * the engine before it calls GetRange or GetBoundary. Both return a Result, and RunApiQuery turns
 * an error into a plain text body. A range reply also carries its page budget grant, to be held
 * while the body is written.
 */
#include "web/http/range_queries.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "engine/base/engine.h"
#include "engine/base/read_query.h"
#include "engine/registry/bases.h"
#include "engine/registry/leased_engine.h"
#include "engine/series/rec.h"
#include "engine/series/series.h"
#include "web/commands/lower_text.h"
#include "web/commands/series_access.h"
#include "web/protocol/packet.h"
#include "web/protocol/page_budget.h"
#include "web/protocol/reply_texts.h"
#include "web/protocol/web_rows.h"

namespace vel::web {
namespace {

// The first value of a repeated key; the pointer goes into q and is valid no longer than q is.
const std::string* First(const QueryMap& q, std::string_view key) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// One quote is taken off each end separately. A lone quote is gone after the first step, so the
// second must test for empty again.
std::string BaseName(const QueryMap& q) {
  const std::string* v = First(q, "baseName");
  std::string name = v ? *v : std::string();
  if (!name.empty() && name.front() == '"') name.erase(0, 1);
  if (!name.empty() && name.back() == '"') name.pop_back();
  return name;
}

// A decimal query value; missing gives `missing`, malformed the parser's text.
Result<int64_t> Decimal(const QueryMap& q, std::string_view key, const Sentinel& missing) {
  const std::string* v = First(q, key);
  if (!v) return missing;
  return ParseDecimal(*v);
}

// The base's engine for one query: a base without an engine is held by a
// lease of the queries, used for this query and kept a while.
using QueryEngine = engine::LeasedEngine;

Result<ApiReplyT> GetRange(const QueryMap& q, engine::BasePtr& base, QueryEngine& db, const CfgT& cfg) {
  Result<int64_t> id = Decimal(q, "serId", texts::IncorrectSerialId);
  if (!id) return id.error();
  Result<int64_t> min = Decimal(q, "timeMin", texts::IncorrectMin);
  if (!min) return min.error();
  Result<int64_t> max = Decimal(q, "timeMax", texts::IncorrectMax);
  if (!max) return max.error();
  Result<int64_t> dpi = Decimal(q, "dpi", texts::IncorrectDpi);
  if (!dpi) return dpi.error();
  const Result<engine::SeriesPtr> found = db->FindSeries(*id);
  // A failed lookup and a null series give the same answer.
  if (!found || !*found) return texts::IncorrectSerialId;
  const engine::SeriesPtr& s = *found;
  const engine::Deadline ctx = engine::Deadline::After(WebTimeout(cfg));
  engine::ReadParams rp;
  rp.min = *min, rp.max = *max, rp.dpi = *dpi, rp.conv = base->Converter.GetConverter(s->Type);
  engine::ReadResult got;
  // The grant is taken before the rows are read, with an advance for a blob series and 0 for
  // others; Fit then gets the real page size.
  std::shared_ptr<PageBudgetT::GrantT> grant = PageBudget().Take(s->Class == engine::ClassBlob ? BlobPageBytes() : 0);
  if (Error e = db->Read(engine::ReadQuery::Range(*id, rp), got, ctx)) return e;
  const engine::RecWitchCP& out = got.rows;
  grant->Fit(PageBytes(out));
  // Laid out once in a reused buffer sized to the page (given back once
  // sent).
  JsonWriter w;
  // Room for 64 bytes a row: 100 rows ask for 160 + 6400 = 6560 bytes, and null Recs counts as no
  // rows.
  w.Adopt(ReplyBuffer(160 + (out.Recs ? out.Recs->size() : 0) * 64));
  WriteRangeRecs(w, out);
  return ApiReplyT{w.Take(), true, std::move(grant)};
}

Result<ApiReplyT> GetBoundary(const QueryMap& q, QueryEngine& db) {
  Result<int64_t> id = Decimal(q, "serId", texts::IncorrectSerialId);
  if (!id) return id.error();
  // A series without a block index (or a reserved id) gets an empty body.
  engine::ReadResult b;
  if (Error e = db->Read(engine::ReadQuery::Ends(*id), b)) {
    if (e.Is(errs::IncorrectSeriesEmptyData) || e.Is(errs::SeriesInvalidId)) return ApiReplyT{};
    return e;
  }
  JsonWriter w;
  WriteBoundary(w, *db, b.ends, 1);
  return ApiReplyT{w.Take(), true, nullptr};
}

}  // namespace

ApiReplyT RunApiQuery(const server::ServicesT& svc, std::string_view name, const QueryMap& query,
                      std::string_view remote) {
  const std::string which = ToLower(name);
  // Unknown names stop here, before a base is looked up or leased.
  if (which != "getrange" && which != "getboundary") return {};
  Result<ApiReplyT> r = [&]() -> Result<ApiReplyT> {
    Result<engine::BasePtr> base = svc.bases.Get(BaseName(query));
    if (!base) return base.error();
    // db has to last until the body is laid out, as WriteBoundary still uses the engine.
    QueryEngine db(svc.bases);
    if (Error e = db.Open(*base, remote)) return e;
    return which == "getrange" ? GetRange(query, *base, db, svc.cfg) : GetBoundary(query, db);
  }();
  if (!r) return ApiReplyT{r.error().Text(), false, nullptr};
  return std::move(*r);
}

}  // namespace vel::web
