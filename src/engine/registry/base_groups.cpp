/*
 * Deletes the tag groups of a base, or copies them to another base name. Both entry points check
 * the names before they become part of a collection path. A copy empties the target, then walks
 * the source group by group and encodes each document anew for its collection; an error ends the
 * walk and empties the target once more.
 */
#include "engine/registry/base_groups.h"

#include <utility>

#include "common/errors.h"
#include "common/logger.h"
#include "common/path.h"
#include "common/quote.h"
#include "store/requests.h"
#include "store/store_errors.h"
#include "store/vellum.h"

namespace vel::engine {

namespace {

// An empty name would make GroupCollection return bare "grp/", the prefix the bases share.
bool PlainName(std::string_view base) { return !base.empty() && ValidName(base); }

// Every document of the collection; a collection that does not exist has none.
Result<store::Recs> AllOf(store::VellumT& db, const std::string& coll) {
  Result<store::Recs> r = db.NewSelect().From(coll).Select();
  // Other errors are passed on: taken for an empty collection, a failed read would let a copy
  // succeed without its documents.
  if (!r && r.error().Is(store::FolderNotFound)) return store::Recs{};
  return r;
}

// Writes the documents of one collection into another under their own keys,
// with the base's new name.
Error CopyDocs(store::VellumT& db, const store::Recs& recs, const std::string& coll,
               std::string_view from, std::string_view to) {
  if (recs.empty()) return {};
  Result<std::string> folder = db.calcPath(coll);
  if (!folder) return folder.error();
  const store::OptionsInstT opts = db.options().CalcOption(coll);
  for (const store::RecT& rec : recs) {
    ValueMap doc = *rec.Data;
    if (auto it = doc.find("baseName"); it != doc.end()) {
      if (const std::string* s = it->second.If<std::string>(); s && *s == from) it->second = Value::Str(std::string(to));
    }
    Result<std::string> raw = store::EncodeDocument(doc, opts);
    if (!raw) return raw.error();
    if (Error e = db.CreateDocument(*folder, rec.Id, std::move(*raw))) return e;
  }
  return {};
}

// References go first and the group documents last, so a copy that stops among the references has
// written no group document. For group g1 from a to b, "grp/a/.g1" goes to "grp/b/.g1".
Error CopyAll(store::VellumT& db, std::string_view from, std::string_view to) {
  const std::string src = GroupCollection(from), dst = GroupCollection(to);
  Result<store::Recs> groups = AllOf(db, src);
  if (!groups) return groups.error();
  for (const store::RecT& g : *groups) {
    Result<store::Recs> refs = AllOf(db, src + "/." + g.Id);
    if (!refs) return refs.error();
    if (Error e = CopyDocs(db, *refs, dst + "/." + g.Id, from, to)) return e;
  }
  return CopyDocs(db, *groups, dst, from, to);
}

}  // namespace

std::string GroupCollection(std::string_view base) { return "grp/" + std::string(base); }

Error RemoveTagGroups(store::VellumT& db, std::string_view base) {
  if (!PlainName(base)) return errs::IncorrectBaseName;
  return db.RM(GroupCollection(base));
}

Error CopyTagGroups(store::VellumT& db, std::string_view from, std::string_view to) {
  if (!PlainName(from) || !PlainName(to)) return errs::IncorrectBaseName;
  if (Error e = db.RM(GroupCollection(to))) return e;
  Error e = CopyAll(db, from, to);
  if (e) {
    // A failed cleanup is just logged, so the caller gets the error that stopped the copy.
    if (Error rm = db.RM(GroupCollection(to))) VLOG_ERROR("tag groups of", QuoteText(to), "left after a failed copy:", rm);
  }
  return e;
}

}  // namespace vel::engine
