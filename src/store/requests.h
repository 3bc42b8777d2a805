#pragma once
// The four requests of the store: made from the store handle, filled by
// chained setters, run once (running again runs again with the same
// settings). A request holds no lock between documents, so requests running
// at the same time interleave document by document; each document read and
// write is consistent on its own.
//
// Shared rules:
//   - Keys (an inserted key, an update's new key, every name of a key list)
//     must pass CheckKey; the whole key list is checked before any file is
//     touched. Collection paths must pass VellumT::calcPath.
//   - An empty key list means the whole collection: the cached name list, or
//     the folder listing, which is then cached. A missing folder gives the
//     error that Is(FolderNotFound).
//   - A where-condition is parsed once before any document; its parse error
//     ends the request. A document matches when the condition holds (an
//     evaluation error is no match); without a condition, when the test
//     function (if set) returns true.
//   - Hooks of the request's kind apply when the folder + "/" contains the
//     pattern less a trailing "*", or, for a pattern without "*", ends with it.
//     They run with no store lock held.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/value.h"
#include "store/options.h"
#include "store/record.h"
#include "store/vellum.h"

namespace vel::store {

using WhereFn = std::function<bool(const ValueMap&)>;

struct RecT {
  std::string Id;  // the document's key
  DocPtr Data;     // shared with the cache unless fields were chosen; read only
};
using Recs = std::vector<RecT>;

class InsertT {
 public:
  InsertT() = default;  // without a store: IncorrectBaseNotOpened
  explicit InsertT(VellumT* p) : p_(p) {}
  InsertT& To(std::string collection) { to_ = std::move(collection); return *this; }

  // Stores a new document (a map or a record) under the text form of its key
  // field (the collection's PK: a map's key, or a record field whose own name
  // or db key is PK). Makes missing folders. Errors: "key field not found",
  // an invalid key, "document key:<K> exist", encoding and file system
  // errors; a hook's error. A hook's cancel is success with nothing written.
  // A failed insert leaves the disk as it was.
  Error Insert(const DocRef& doc) const;
  // A map value is inserted as a map; any other kind fails with "invalid type".
  Error Insert(const Value& doc) const;
  // The same with the given options instead of the collection's.
  Error InsertWithOption(const DocRef& doc, const OptionsInstT& opts) const;
  Error InsertWithOption(const Value& doc, const OptionsInstT& opts) const;

 private:
  std::string to_;
  VellumT* p_ = nullptr;
};

class SelectT {
 public:
  SelectT() = default;  // without a store: SelectIsClosed
  explicit SelectT(VellumT* p) : p_(p) {}
  SelectT& From(std::string c) { from_ = std::move(c); return *this; }
  SelectT& PKs(std::vector<std::string> keys) { pk_ = std::move(keys); return *this; }
  SelectT& Where(std::string cond) { where_ = std::move(cond); return *this; }
  SelectT& WhereFunc(WhereFn f) { whereFunc_ = std::move(f); return *this; }
  SelectT& Fields(std::vector<std::string> names) { fields_ = std::move(names); return *this; }
  SelectT& Skip(int64_t n) { skip_ = n; return *this; }
  SelectT& Top(int64_t n) { top_ = n; return *this; }
  SelectT& Last(int64_t n) { last_ = n; return *this; }

  // The matching documents in list order (folder listing by bytes, names
  // written since the list was cached at its end). Cuts, out-of-range counts
  // clamped: last > 0 drops the last `skip` names and keeps the final `last`
  // of the rest; else top > 0 drops the first `skip` and keeps `top`; else
  // all. With fields, each record holds only those top-level fields, and a
  // document with none of them is left out. One unreadable document fails
  // the whole select.
  Result<Recs> Select() const;

 private:
  int64_t skip_ = 0;
  int64_t top_ = -1;
  int64_t last_ = 0;
  std::string from_;
  std::vector<std::string> fields_;
  std::string where_;
  WhereFn whereFunc_;
  std::vector<std::string> pk_;
  VellumT* p_ = nullptr;
};

class UpdateT {
 public:
  UpdateT() = default;  // without a store: IncorrectBaseNotOpened
  explicit UpdateT(VellumT* p) : p_(p) {}
  UpdateT& To(std::string c) { to_ = std::move(c); return *this; }
  UpdateT& PKs(std::vector<std::string> keys) { pk_ = std::move(keys); return *this; }
  UpdateT& FieldSet(ValueMap fields) { fieldset_ = std::move(fields); return *this; }
  UpdateT& Strict(bool on) { strict_ = on; return *this; }
  UpdateT& Transaction(bool on) { transaction_ = on; return *this; }
  UpdateT& Where(std::string cond) { where_ = std::move(cond); return *this; }
  UpdateT& WhereFunc(WhereFn f) { whereFunc_ = std::move(f); return *this; }
  // Top-level keys of the field set that are assigned whole instead of merged,
  // so that keys dropped from a nested map are dropped from the document too.
  UpdateT& Replace(std::vector<std::string> keys) { replace_ = std::move(keys); return *this; }

  // Merges the field set into each matching document. Nested maps merge into
  // nested maps; in strict mode (the default) a key the document lacks fails
  // with `invalid key name "<k>"` and a map over a non-map with
  // `invalid filed type "<k>"`. When the field set holds the PK with a new
  // value the document moves to that key ("pk <K> value already exist" when
  // taken); the new content is written under the new key before the old file
  // goes, so a failure (hook, write) leaves the old document intact. A file
  // with no write permission bit fails with EACCES. Hooks see the merged
  // copy; a cancel ends the update with no error. Documents updated before a
  // failure stay updated.
  Error Update() const;

 private:
  std::string to_;
  ValueMap fieldset_;
  std::vector<std::string> pk_;
  std::string where_;
  WhereFn whereFunc_;
  std::vector<std::string> replace_;
  bool strict_ = true;
  bool transaction_ = false;
  VellumT* p_ = nullptr;
};

struct RemoveCount {
  int64_t count = 0;  // documents (or field paths) removed, also on failure
  Error err;
};

class RemoveT {
 public:
  RemoveT() = default;  // without a store: IncorrectBaseNotOpened
  explicit RemoveT(VellumT* p) : p_(p) {}
  RemoveT& From(std::string c) { from_ = std::move(c); return *this; }
  RemoveT& PKs(std::vector<std::string> keys) { pk_ = std::move(keys); return *this; }
  // Field paths ("a/b/c") to remove inside each matching document instead of
  // the documents.
  RemoveT& FieldSet(std::vector<std::string> paths) { fieldset_ = std::move(paths); return *this; }
  RemoveT& Where(std::string cond) { where_ = std::move(cond); return *this; }
  RemoveT& WhereFunc(WhereFn f) { whereFunc_ = std::move(f); return *this; }

  // Deletes the matching documents (unlink; a name that is a folder fails),
  // or with a field set removes the paths in each and writes it back (a
  // one-component path counts even when absent; a path through a non-map is
  // skipped uncounted). Documents are read only when a condition, test
  // function, field set or remove hook needs them. On failure the count
  // reached so far comes with the error; a hook's cancel ends with no error.
  RemoveCount Remove() const;

 private:
  std::string from_;
  std::vector<std::string> fieldset_;
  std::vector<std::string> pk_;
  std::string where_;
  WhereFn whereFunc_;
  VellumT* p_ = nullptr;
};

}  // namespace vel::store
