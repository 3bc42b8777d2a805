#pragma once
// The legacy task and schedule files "db.tl" and "db.sl" of earlier
// installations, imported once into an empty collection and then deleted.
// Both share one frame:
//   0  one byte, ignored (a packet's type byte)
//   1  payload length L, 4 bytes big-endian signed
//   5  L bytes of payload, read with the TideBufT readers
// The payload is a record count (8 bytes) and the records; tasks.h and
// schedules.h read their own records.

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/logger.h"
#include "common/value.h"
#include "server/groups/doc_fields.h"
#include "store/record.h"
#include "store/requests.h"
#include "store/store_errors.h"
#include "store/vellum.h"

namespace vel::store {
class VellumT;
}  // namespace vel::store

namespace vel::server {

inline constexpr std::string_view kLegacyTaskFile = "db.tl";
inline constexpr std::string_view kLegacyScheduleFile = "db.sl";

// The payload of the file at path: empty when L is 0 or negative. Errors:
// the OS error of open or read; ErrEOF wrapped with the path for a file
// shorter than 5 or 5 + L bytes (the size is checked before L bytes are
// allocated).
Result<Bytes> ReadLegacyFrame(const std::string& path);

// Inserts every document into the collection, in order. On a failure the
// documents inserted before it are removed again (so the collection is as
// empty as before and the next start imports the file afresh) and the
// failure is returned.
// keys[i] is the document name of docs[i].
Error InsertAllOrNone(store::VellumT& db, const std::string& collection, std::span<const store::DocRef> docs,
                      std::span<const std::string> keys);

// Deletes the imported file; a failure is logged on the ERROR logger.
void DeleteLegacyFile(const std::string& path);

// True when the file exists.
bool LegacyFileThere(const std::string& path);

// How a registry loads its records (tasks, schedules).
template <class Ptr>
struct LoadStepsT {
  std::function<Result<Ptr>(const ValueMap&)> decode;                     // a stored document
  std::function<Result<std::vector<Ptr>>(std::span<const uint8_t>)> readLegacy;  // a legacy payload
  std::function<int64_t(const Ptr&)> id;
  std::function<void(const Ptr&)> add;  // registers a loaded record
  std::string what;                     // "task", "schedule": for the log
};

// Loads every document of the collection (a missing one is empty): a
// document that does not decode is logged and left out, its name still
// counting for the ids. With no document and the legacy file at path,
// imports the file: records of the same id, the later wins; all stored
// (Doc made from a record by DocOf(record), found by argument lookup) or none; then the file deleted. Returns the next
// id to hand out: above every id met, 0 when none.
template <class Doc, class Ptr>
Result<int64_t> LoadCollection(store::VellumT& db, const std::string& collection, const std::string& path,
                               const LoadStepsT<Ptr>& steps);

template <class Doc, class Ptr>
Result<int64_t> LoadCollection(store::VellumT& db, const std::string& collection, const std::string& path,
                               const LoadStepsT<Ptr>& steps) {
  Result<store::Recs> recs = db.NewSelect().From(collection).Select();
  if (!recs && !recs.error().Is(store::FolderNotFound)) return recs.error();
  int64_t last = 0;
  auto count = [&](int64_t id) {
    if (id >= last) last = id + 1;
  };
  if (recs && !recs->empty()) {
    for (const store::RecT& r : *recs) {
      if (Result<Ptr> p = steps.decode(*r.Data); p.ok()) {
        count(steps.id(*p));
        steps.add(*p);
      } else {
        VLOG_ERROR(steps.what + " document " + r.Id + " left out:", p.error());
        if (Result<int64_t> id = ParseDecimal(r.Id); id.ok()) count(*id);
      }
    }
    return last;
  }
  if (!LegacyFileThere(path)) return int64_t{0};
  Result<Bytes> payload = ReadLegacyFrame(path);
  if (!payload) return payload.error();
  std::map<int64_t, Ptr> read;
  if (!payload->empty()) {
    Result<std::vector<Ptr>> got = steps.readLegacy(*payload);
    if (!got) return got.error();
    for (Ptr& p : *got) read[steps.id(p)] = std::move(p);
  }
  std::vector<Doc> docs;
  std::vector<std::string> keys;
  docs.reserve(read.size());
  for (const auto& [id, p] : read) {
    docs.push_back(DocOf(*p));
    keys.push_back(std::to_string(id));
  }
  std::vector<store::DocRef> refs(docs.begin(), docs.end());
  if (Error e = InsertAllOrNone(db, collection, refs, keys)) return e;
  for (const auto& [id, p] : read) {
    count(id);
    steps.add(p);
  }
  DeleteLegacyFile(path);
  return last;
}

}  // namespace vel::server
