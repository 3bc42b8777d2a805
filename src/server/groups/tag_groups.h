#pragma once
// Tag groups: named, commented sets of references to series of one base,
// kept in the configuration store (never in the base), so they can be read
// while the base is closed and go with their base when it is removed or
// renamed (the registry of bases does both).
//
// Store layout (primary key "id", JSON):
//   grp/<base>               one document per group, named by its id
//   grp/<base>/.<group id>   the group's references, one document each
//
// Callers (the TCP and web tag-group commands) check their request, call one
// operation here and publish their own change event; nothing here publishes
// or keeps state in memory. There is no lock per group: requests on the same
// group interleave, each document read and write being consistent on its own.
//
// Every operation first checks the base name: a name that fails ValidName or
// names no registered base gives BaseNotFound from Add, Update, Delete and
// GetAll, and GroupTagsNotFound from the others, before any store path is
// built from it. A group or reference id holding a path separator names no
// document.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/value.h"

namespace vel::store {
class VellumT;
struct FieldInfo;
}
namespace vel::engine {
class BasesT;
}

namespace vel::server {

// One reference from a group to a series.
struct TagRefInfoT {
  std::string Id;        // "id": "l" + random digits
  std::string BaseName;  // "baseName"
  std::string SeriesId;  // "seriesId": a decimal integer as text

  // {"id": ..., "baseName": ..., "seriesId": ...}
  std::string MarshalJSON() const;
  // Reads such an object; an absent or empty "seriesId" reads as "0". A
  // malformed object (or one with a field of another kind) fails with the
  // JSON reader's error and leaves the record unchanged.
  Error UnmarshalJSON(std::string_view json);
  Error UnmarshalJSONValue(const Value& v);
  bool operator==(const TagRefInfoT&) const = default;
  static std::span<const store::FieldInfo> Fields();
};
void WriteJson(JsonWriter& w, const TagRefInfoT& r);
// The fields of such an object (keys without regard to case, a field of
// another kind fails with a text naming it); absent fields keep their value.
Error ReadRefFields(const ValueMap& m, TagRefInfoT& r);

// One group. TagRefs is never filled by an operation (stored and returned
// groups carry it empty, written as null): the references have their own
// collection.
struct TagGroupT {
  std::string Id;        // "id": "g" + random digits
  std::string BaseName;  // "baseName"
  std::string Name;      // "name": neither unique nor required
  std::string Comment;   // "comment"
  std::vector<TagRefInfoT> TagRefs;  // "TagRefs"

  bool operator==(const TagGroupT&) const = default;
  static std::span<const store::FieldInfo> Fields();
};
// {"id","baseName","name","comment","TagRefs"}; an empty TagRefs is null.
void WriteJson(JsonWriter& w, const TagGroupT& g);
// The stored form; keys matched without regard to case, unknown keys ignored.
ValueMap TagGroupToMap(const TagGroupT& g);
Result<TagGroupT> TagGroupFromMap(const ValueMap& m);

class TagGroupsT {
 public:
  // The registry of bases and the store the groups live in; the store is
  // asked for at every call (empty: the store is not open, every store
  // request fails as the store does without a handle). Both must outlive
  // this object.
  TagGroupsT(engine::BasesT& bases, std::function<store::VellumT*()> db);
  TagGroupsT(const TagGroupsT&) = delete;
  TagGroupsT& operator=(const TagGroupsT&) = delete;

  // Stores g as a new group of the base: an empty Id gets a fresh one (drawn
  // again while the base has a group of that id), an empty BaseName the
  // base. BaseNotFound; the store's error (a taken id among them).
  Error Add(TagGroupT& g, std::string_view base);
  // Saves BaseName, Name and Comment of g into the stored group g.Id (the
  // id and TagRefs are not written). BaseNotFound; GroupTagsNotFound for
  // any failure to read the group; the store's error.
  Error Update(const TagGroupT& g, std::string_view base);
  // Deletes group g.Id with all its references; g then holds the group as
  // it was stored. BaseNotFound; GroupTagsNotFound; the store's error (a
  // failure to remove the references keeps the group document).
  Error Delete(TagGroupT& g, std::string_view base);
  // Fills g from the stored group g.Id. GroupTagsNotFound (an unchecked
  // base, an id with a separator, a select that finds nothing); otherwise
  // the store's error as it is: FolderNotFound for a base without groups,
  // the file system's error for a missing document.
  Error GetGroup(TagGroupT& g, std::string_view base);
  // Every group of the base in the store's listing order; a base without
  // groups has none. BaseNotFound; the store's or decoder's error.
  Result<std::vector<TagGroupT>> GetAll(std::string_view base);
  // Every reference of the group. GroupTagsNotFound for any failure to read
  // the group; the store's or decoder's error.
  Result<std::vector<TagRefInfoT>> GetGroupTagRefs(std::string_view base, std::string_view groupId);
  // Deletes the references named by the items' Id, in list order, stopping
  // at the first that cannot be removed (its error is returned; those
  // removed before stay removed). An empty list removes nothing. GetGroup's
  // error as it is.
  Error RemoveTagRefs(std::string_view base, std::string_view groupId,
                      const std::vector<TagRefInfoT>& refs);
  // Stores a reference per item's SeriesId, every item checked first: each
  // gets a fresh reference id (distinct from the stored ones and from each
  // other) and the base name written into the caller's item; a SeriesId that
  // is not a decimal integer fails with the conversion error, an unknown
  // series with SeriesIdNotFound, and then nothing is stored. An item whose
  // series the group already references (compared as integers, against the
  // references stored before the call) is skipped. On success refs holds
  // the references stored. The first insert failure is returned; those
  // inserted before it stay. GetGroup's error as it is. label names the
  // caller for the base's open (a closed base is opened for the check and
  // closed again). Reads the stored references once: O(n + m).
  Error AddTagRefs(std::string_view base, std::string_view groupId, std::vector<TagRefInfoT>& refs,
                   std::string_view label);
  // True when the registered base has a normal series of that id. A closed
  // base is connected for the check and released again.
  bool validSeries(std::string_view base, int64_t seriesId, std::string_view label);

 private:
  bool Registered(std::string_view base);
  Error getGroup(TagGroupT& g, std::string_view base);
  store::VellumT* Db() const;

  engine::BasesT& bases_;
  std::function<store::VellumT*()> db_;
};

// The process-wide groups over engine::Bases and store::Prj.
TagGroupsT& TagGroups();

}  // namespace vel::server
