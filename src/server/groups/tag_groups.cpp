/*
 * Keeps tag groups and their series references as documents in the project store, with one
 * collection of groups per base and one of references per group. The methods check that the base
 * is registered, and those that work on an existing group go through getGroup before they change
 * or list anything. Records pass to and from the store as value maps, mostly driven by the Fields
 * tables. Adding references also asks the base's engine, through SeriesCheck, whether each series
 * exists.
 */
#include "server/groups/tag_groups.h"

#include <sys/stat.h>

#include <cerrno>
#include <unordered_set>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/logger.h"
#include "common/path.h"
#include "common/quote.h"
#include "common/random_id.h"
#include "engine/base/engine.h"
#include "engine/registry/base_groups.h"
#include "engine/registry/bases.h"
#include "server/groups/doc_fields.h"
#include "store/project.h"
#include "store/requests.h"
#include "store/store_errors.h"

namespace vel::server {
namespace {

constexpr std::string_view kWhat = "tag group";
// Draws of a fresh id before giving up: with 10^8 ids a second draw is
// already rare.
constexpr int kIdDraws = 64;

// The references of group "g1" live in the collection GroupsOf(base) + "/.g1", nested under the
// groups' own. Reading, adding, removing and deleting must all build the name here to meet the
// same documents.
std::string GroupsOf(std::string_view base) { return engine::GroupCollection(base); }
std::string RefsOf(std::string_view base, std::string_view group) {
  return GroupsOf(base) + "/." + std::string(group);
}

// One document name: never a path.
bool PlainId(std::string_view id) {
  // A group id becomes part of a collection name in RefsOf, so a separator or a dot name would
  // lead to another collection.
  return !id.empty() && id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos && id != "." && id != "..";
}

ValueMap RefToMap(const TagRefInfoT& r) { return store::RecordToMap(store::DocRef(r)); }

// As a fresh record: absent fields read as empty.
Error RefFromMap(const ValueMap& m, TagRefInfoT& out) {
  // Reading into a local keeps out unchanged when a field fails. A reference without a series id
  // gets "0", which ParseDecimal accepts where it would reject an empty text.
  TagRefInfoT r;
  if (Error e = ReadRefFields(m, r)) return e;
  if (r.SeriesId.empty()) r.SeriesId = "0";
  out = std::move(r);
  return {};
}

// TagRefs: null when empty, and never read from a map.
Value TagRefsValue(const void* g) {
  // The cast relies on this function being listed only in TagGroupT::Fields, where the record
  // behind the pointer is a TagGroupT. The same holds for WriteTagRefs.
  const std::vector<TagRefInfoT>& refs = static_cast<const TagGroupT*>(g)->TagRefs;
  return refs.empty() ? Value() : store::ToValue(refs);
}

void WriteTagRefs(JsonWriter& w, const void* g) {
  const std::vector<TagRefInfoT>& refs = static_cast<const TagGroupT*>(g)->TagRefs;
  if (refs.empty()) return w.Null();
  w.BeginArray();
  for (const TagRefInfoT& r : refs) WriteJson(w, r);
  w.EndArray();
}

}  // namespace

std::string TagRefInfoT::MarshalJSON() const {
  JsonWriter w;
  WriteJson(w, *this);
  return w.Take();
}

Error TagRefInfoT::UnmarshalJSON(std::string_view json) {
  Result<Value> v = ParseJson(json);
  if (!v) return v.error();
  return UnmarshalJSONValue(*v);
}

// Anything but a map is refused by kind, and a failed read leaves this reference unchanged, as
// RefFromMap assigns only at the end.
Error TagRefInfoT::UnmarshalJSONValue(const Value& v) {
  const ValueMap* m = v.IfMap();
  if (!m) return Error::Text(std::string("json: cannot unmarshal ") + KindName(v.kind()) + " into a tag reference");
  return RefFromMap(*m, *this);
}

std::span<const store::FieldInfo> TagRefInfoT::Fields() {
  using store::Field;
  static constexpr store::FieldInfo f[] = {
      Field<&TagRefInfoT::Id>("Id", "id"),
      Field<&TagRefInfoT::BaseName>("BaseName", "baseName"),
      Field<&TagRefInfoT::SeriesId>("SeriesId", "seriesId"),
  };
  return f;
}

std::span<const store::FieldInfo> TagGroupT::Fields() {
  using store::Field;
  // TagRefs has hand-written value and JSON functions and a null reader, because the references
  // are stored in their own collection and not read back from the group document.
  static constexpr store::FieldInfo f[] = {
      Field<&TagGroupT::Id>("Id", "id"),
      Field<&TagGroupT::BaseName>("BaseName", "baseName"),
      Field<&TagGroupT::Name>("Name", "name"),
      Field<&TagGroupT::Comment>("Comment", "comment"),
      store::FieldInfo{"TagRefs", "TagRefs", "TagRefs", &TagRefsValue, nullptr, &WriteTagRefs},
  };
  return f;
}

Error ReadRefFields(const ValueMap& m, TagRefInfoT& r) { return store::ReadRecord(m, r, DocRules("tag reference")); }

void WriteJson(JsonWriter& w, const TagRefInfoT& r) { store::WriteRecord(w, r); }

void WriteJson(JsonWriter& w, const TagGroupT& g) { store::WriteRecord(w, g); }

ValueMap TagGroupToMap(const TagGroupT& g) { return store::RecordToMap(store::DocRef(g)); }

Result<TagGroupT> TagGroupFromMap(const ValueMap& m) {
  TagGroupT g;
  if (Error e = store::ReadRecord(m, g, DocRules(kWhat))) return e;
  return g;
}

TagGroupsT::TagGroupsT(engine::BasesT& bases, std::function<store::VellumT*()> db)
    : bases_(bases), db_(std::move(db)) {}

// The store is asked for on each call and not cached, so a store opened or replaced later is seen.
// The result may be null.
store::VellumT* TagGroupsT::Db() const { return db_ ? db_() : nullptr; }

bool TagGroupsT::Registered(std::string_view base) {
  return !base.empty() && ValidName(base) && bases_.Get(base).ok();
}

// Both an empty Id and an empty BaseName are filled in on the caller's g, which is how the caller
// learns the new id. They stay filled in even if the insert then fails.
Error TagGroupsT::Add(TagGroupT& g, std::string_view base) {
  if (!Registered(base)) return errs::BaseNotFound;
  store::VellumT* db = Db();
  if (!db) return store::IncorrectBaseNotOpened;
  if (g.Id.empty()) {
    for (int i = 0; i < kIdDraws; ++i) {
      g.Id = GenSUid("g");
      Result<store::Recs> got = db->NewSelect().From(GroupsOf(base)).PKs({g.Id}).Select();
      // A failed select counts as a free id too: before a base's first group there is no
      // collection to select from. Any lasting store trouble is left for the insert to report.
      if (!got || got->empty()) break;
    }
  }
  if (g.BaseName.empty()) g.BaseName = std::string(base);
  return db->NewInsert().To(GroupsOf(base)).Insert(TagGroupToMap(g));
}

// Fills g from the stored document named by g.Id. The other methods use it as their existence
// check, so its success also means that the base is registered, the id is plain and a store was
// there.
Error TagGroupsT::getGroup(TagGroupT& g, std::string_view base) {
  if (!Registered(base) || !PlainId(g.Id)) return errs::GroupTagsNotFound;
  store::VellumT* db = Db();
  if (!db) return store::SelectIsClosed;
  Result<store::Recs> recs = db->NewSelect().From(GroupsOf(base)).PKs({g.Id}).Select();
  if (!recs) {
    // A base that never had a group has no collection at all.
    if (Result<std::string> folder = db->calcPath(GroupsOf(base)); folder.ok()) {
      struct stat st;
      // Only a folder that is really absent becomes FolderNotFound; any other failure keeps the
      // select's own error.
      if (::stat(folder->c_str(), &st) != 0 && errno == ENOENT)
        return Error::Wrap("select " + GroupsOf(base), store::FolderNotFound);
    }
    return recs.error();
  }
  if (recs->empty()) return errs::GroupTagsNotFound;
  const ValueMap& m = *recs->front().Data;
  // Working on a copy means that a field of the wrong kind leaves g untouched, while fields
  // missing from the document keep the values the caller passed in. TagRefs is not read here.
  TagGroupT read = g;
  Error e;
  (e = TakeText(m, "id", read.Id, kWhat)) || (e = TakeText(m, "baseName", read.BaseName, kWhat)) ||
      (e = TakeText(m, "name", read.Name, kWhat)) || (e = TakeText(m, "comment", read.Comment, kWhat));
  if (e) return e;
  g = std::move(read);
  return {};
}

Error TagGroupsT::GetGroup(TagGroupT& g, std::string_view base) { return getGroup(g, base); }

Error TagGroupsT::Update(const TagGroupT& g, std::string_view base) {
  if (!Registered(base)) return errs::BaseNotFound;
  // getGroup overwrites its argument with the stored values, so it gets a copy; passing g's own
  // data would lose the changes to be written.
  TagGroupT copy = g;
  if (getGroup(copy, base)) return errs::GroupTagsNotFound;
  // Only these three fields are written. The id is the document's key, and references change
  // through AddTagRefs and RemoveTagRefs.
  ValueMap fields{{"baseName", Value::Str(g.BaseName)}, {"comment", Value::Str(g.Comment)}, {"name", Value::Str(g.Name)}};
  return Db()->NewUpdate().To(GroupsOf(base)).PKs({g.Id}).FieldSet(std::move(fields)).Update();
}

Error TagGroupsT::Delete(TagGroupT& g, std::string_view base) {
  if (!Registered(base)) return errs::BaseNotFound;
  // An Error tests true when it holds a failure. Whatever getGroup reports is given back as
  // GroupTagsNotFound, and on success g carries the deleted group's stored fields to the caller.
  if (getGroup(g, base)) return errs::GroupTagsNotFound;
  store::VellumT* db = Db();
  // References go first: if this step fails, the group document is still there and Delete can be
  // called again. In the other order the references would be left under a group that getGroup no
  // longer finds.
  if (Error e = db->RM(RefsOf(base, g.Id))) return e;
  return db->NewRemove().From(GroupsOf(base)).PKs({g.Id}).Remove().err;
}

Result<std::vector<TagGroupT>> TagGroupsT::GetAll(std::string_view base) {
  if (!Registered(base)) return errs::BaseNotFound;
  store::VellumT* db = Db();
  if (!db) return store::SelectIsClosed;
  Result<store::Recs> recs = db->NewSelect().From(GroupsOf(base)).Select();
  if (!recs) {
    // A base without a groups folder simply has no groups yet, so the list is empty and not an
    // error.
    if (recs.error().Is(store::FolderNotFound)) return std::vector<TagGroupT>{};
    return recs.error();
  }
  std::vector<TagGroupT> out;
  out.reserve(recs->size());
  for (const store::RecT& r : *recs) {
    Result<TagGroupT> g = TagGroupFromMap(*r.Data);
    // One unreadable document fails the whole list, so a caller never takes a partial list for a
    // full one.
    if (!g) return g.error();
    out.push_back(std::move(*g));
  }
  return out;
}

namespace {

// Every stored reference of a group; none for a group without any.
Result<std::vector<TagRefInfoT>> StoredRefs(store::VellumT& db, std::string_view base, std::string_view group) {
  Result<store::Recs> recs = db.NewSelect().From(RefsOf(base, group)).Select();
  if (!recs) {
    if (recs.error().Is(store::FolderNotFound)) return std::vector<TagRefInfoT>{};
    return recs.error();
  }
  std::vector<TagRefInfoT> out(recs->size());
  for (size_t i = 0; i < recs->size(); ++i)
    if (Error e = RefFromMap(*(*recs)[i].Data, out[i])) return e;
  return out;
}

}  // namespace

Result<std::vector<TagRefInfoT>> TagGroupsT::GetGroupTagRefs(std::string_view base, std::string_view groupId) {
  TagGroupT g;
  g.Id = std::string(groupId);
  if (getGroup(g, base)) return errs::GroupTagsNotFound;
  // getGroup fails when there is no store, which is why Db() is dereferenced without a test of its
  // own.
  return StoredRefs(*Db(), base, groupId);
}

Error TagGroupsT::RemoveTagRefs(std::string_view base, std::string_view groupId,
                                const std::vector<TagRefInfoT>& refs) {
  TagGroupT g;
  g.Id = std::string(groupId);
  if (Error e = getGroup(g, base)) return e;
  // A remove without keys would take the whole collection.
  if (refs.empty()) return {};
  std::vector<std::string> keys;
  keys.reserve(refs.size());
  for (const TagRefInfoT& r : refs) {
    // With ids "l1", "a/b", "l2", the reference l1 is removed, the call returns ENOENT for "a/b",
    // and l2 is not reached.
    if (!PlainId(r.Id)) {
      // Remove those before it, then fail on it as on a missing reference.
      if (!keys.empty())
        if (Error e = Db()->NewRemove().From(RefsOf(base, groupId)).PKs(std::move(keys)).Remove().err) return e;
      return Error::Errno(ENOENT, "remove " + r.Id);
    }
    keys.push_back(r.Id);
  }
  return Db()->NewRemove().From(RefsOf(base, groupId)).PKs(std::move(keys)).Remove().err;
}

namespace {

// The engine of a registered base for the length of a check: connected
// when it was closed, released again at the end.
class SeriesCheck {
 public:
  SeriesCheck(engine::BasesT& bases, std::string_view base, std::string_view label) : bases_(bases), base_(base) {
    Result<engine::BasePtr> b = bases.Get(base);
    if (!b) return;
    q_ = (*b)->Db();
    // An engine that is already open is used as it stands. connected_ stays false, so the
    // destructor does not release a connection this object never took.
    if (q_ && !q_->IsClose()) return;
    // When Connect fails, q_ is still null or closed, and Has answers false for every id.
    if (bases.Connect(base, -1, label)) return;
    connected_ = true;
    q_ = (*b)->Db();
  }
  ~SeriesCheck() {
    if (!connected_) return;
    // A destructor cannot return the error, so it is logged.
    if (Error e = bases_.Disconnect(base_, -1)) VLOG_ERROR("series check of base", QuoteText(base_) + ":", e);
  }
  SeriesCheck(const SeriesCheck&) = delete;
  SeriesCheck& operator=(const SeriesCheck&) = delete;

  bool Has(int64_t id) const {
    // Checked on each call, since an engine that was found open is not held by a connection of
    // this object and may have been closed since.
    if (!q_ || q_->IsClose()) return false;
    Result<engine::SeriesPtr> s = q_->FindSeries(id);
    return s && *s != nullptr;
  }

 private:
  engine::BasesT& bases_;
  std::string base_;
  std::shared_ptr<engine::Engine> q_;
  bool connected_ = false;
};

}  // namespace

bool TagGroupsT::validSeries(std::string_view base, int64_t seriesId, std::string_view label) {
  if (!Registered(base)) return false;
  // The temporary lives until the end of this statement, so a closed base is connected and
  // released within a single call. AddTagRefs keeps one SeriesCheck for its whole list to avoid
  // repeating that.
  return SeriesCheck(bases_, base, label).Has(seriesId);
}

Error TagGroupsT::AddTagRefs(std::string_view base, std::string_view groupId, std::vector<TagRefInfoT>& refs,
                             std::string_view label) {
  TagGroupT g;
  g.Id = std::string(groupId);
  if (Error e = getGroup(g, base)) return e;
  if (refs.empty()) return {};
  store::VellumT& db = *Db();
  Result<std::vector<TagRefInfoT>> stored = StoredRefs(db, base, groupId);
  if (!stored) return stored.error();
  // have holds the series numbers the group already refers to, ids the reference ids in use. A
  // stored series id that does not parse is left out of have and does not stop the call.
  std::unordered_set<int64_t> have;
  std::unordered_set<std::string> ids;
  for (const TagRefInfoT& r : *stored) {
    ids.insert(r.Id);
    if (Result<int64_t> n = ParseDecimal(r.SeriesId)) have.insert(*n);
  }

  SeriesCheck check(bases_, base, label);
  std::vector<TagRefInfoT> add;
  for (TagRefInfoT& item : refs) {
    do {
      item.Id = GenSUid("l");
    } while (!ids.insert(item.Id).second);
    item.BaseName = std::string(base);
    Result<int64_t> id = ParseDecimal(item.SeriesId);
    // Parsing and the series check run for the whole list before the first insert, so one bad
    // reference means that nothing is stored. The items seen so far already carry their new Id and
    // BaseName.
    if (!id) return id.error();
    if (!check.Has(*id)) return errs::SeriesIdNotFound;
    // Series are compared as numbers, not texts: a stored "7" also covers an incoming "007", which
    // is then skipped without an error.
    if (have.count(*id) == 0) add.push_back(item);
  }
  for (const TagRefInfoT& r : add)
    if (Error e = db.NewInsert().To(RefsOf(base, groupId)).Insert(RefToMap(r))) return e;
  // After success the caller's list holds just the references that were stored, with their ids; it
  // is empty if the group had them all.
  refs = std::move(add);
  return {};
}

TagGroupsT& TagGroups() {
  // The process's, over its registry and store; never destroyed: sessions may use it until exit.
  static auto* groups = new TagGroupsT(engine::Bases, [] { return store::Prj.DB.get(); });
  return *groups;
}

}  // namespace vel::server
