// Tag-group commands: add (code 40), change (41), delete (42) and list (43)
// the groups of a base, and list (44), add (45) and remove (46) the
// references of a group. The groups check the base name before any store
// path is built from it.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/event_hub.h"
#include "common/tide_buf.h"
#include "server/groups/doc_fields.h"
#include "server/groups/tag_groups.h"
#include "store/record.h"
#include "tcp/commands/admin_common.h"
#include "tcp/commands/handlers.h"

namespace vel::tcp {

namespace {

using server::TagGroupT;
using server::TagRefInfoT;

// The fields a command reads, in this order; each missing one ends the
// command with its own error.
struct GroupRequest {
  NamedRequest r;
  std::string id, name, comment;
};
enum Field : unsigned { kId = 1, kName = 2, kComment = 4 };

bool ReadGroupRequest(ConnT& c, GroupRequest& g, unsigned fields, Error* out) {
  if (!ReadNamedRequest(c, g.r, out)) return false;
  const struct {
    Field f;
    std::string* to;
    const PrjError& missing;
  } order[] = {{kId, &g.id, errs::GroupInvalidId},
               {kName, &g.name, errs::GroupInvalidName},
               {kComment, &g.comment, errs::GroupInvalidComment}};
  for (const auto& o : order) {
    if (!(fields & o.f)) continue;
    std::optional<std::string> v = g.r.rd->GetString();
    if (!v) {
      *out = c.SendError(o.missing);
      return false;
    }
    *o.to = std::move(*v);
  }
  return true;
}

// {"GroupInst": {"id", "name", "comment"}} of events 19 to 21, in the
// record's order and without its other keys.
PWriter GroupInst(const TagGroupT& g) {
  static constexpr store::KeyAs kKeys[] = {{"id"}, {"name"}, {"comment"}};
  return [&g](JsonWriter& w) {
    w.BeginObject();
    w.Key("GroupInst");
    store::WriteRecord(w, g, kKeys);
    w.EndObject();
  };
}

// {"TagsInst": [{"id", "baseName", "seriesId"}, ...]} of events 22 and 23.
PWriter TagsInst(const std::vector<TagRefInfoT>& refs) {
  return [&refs](JsonWriter& w) {
    w.BeginObject();
    w.Key("TagsInst");
    w.BeginArray();
    for (const TagRefInfoT& r : refs) WriteJson(w, r);
    w.EndArray();
    w.EndObject();
  };
}

// The count and the items of 45 and 46: the count missing ends the command
// with BadPacket, a missing item with GroupInvalidSeriesId, before anything
// changes. Room is never taken from the count, only from the bytes left.
template <class ReadItem>
bool ReadItems(ConnT& c, TideBufT& rd, size_t minItem, std::vector<TagRefInfoT>& out, ReadItem read,
               Error* err) {
  std::optional<int64_t> n = rd.GetInt();
  if (!n) {
    *err = c.SendError(errs::BadPacket);
    return false;
  }
  const int64_t count = std::max<int64_t>(*n, 0);
  out.reserve(static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(rd.Remaining() / minItem))));
  for (int64_t i = 0; i < count; ++i) {
    std::optional<TagRefInfoT> item = read(rd);
    if (!item) {
      *err = c.SendError(errs::GroupInvalidSeriesId);
      return false;
    }
    out.push_back(std::move(*item));
  }
  return true;
}

}  // namespace

Error fGroupAdd(ConnT& c) {
  GroupRequest q;
  Error err;
  if (!ReadGroupRequest(c, q, kName | kComment, &err)) return err;
  TagGroupT g;
  g.BaseName = q.r.name;
  g.Name = std::move(q.name);
  g.Comment = std::move(q.comment);
  if (Error e = c.Groups().Add(g, q.r.name)) return c.SendError(e);
  TideBufT pkt = TideBufT::NewFlow(0, static_cast<int64_t>(4 + g.Id.size()));
  pkt.AddString(g.Id);
  return SendAndPublish(c, pkt, event::AddGroup, "addTagGroup", GroupInst(g));
}

Error fGroupUpdate(ConnT& c) {
  GroupRequest q;
  Error err;
  if (!ReadGroupRequest(c, q, kId | kName | kComment, &err)) return err;
  TagGroupT g{std::move(q.id), q.r.name, std::move(q.name), std::move(q.comment), {}};
  if (Error e = c.Groups().Update(g, q.r.name)) return c.SendError(e);
  return AckAndPublish(c, event::UpdateGroup, "updateTagGroup", GroupInst(g));
}

Error fGroupDelete(ConnT& c) {
  GroupRequest q;
  Error err;
  if (!ReadGroupRequest(c, q, kId, &err)) return err;
  TagGroupT g;
  g.Id = std::move(q.id);
  if (Error e = c.Groups().Delete(g, q.r.name)) return c.SendError(e);
  return AckAndPublish(c, event::RemoveGroup, "removeTagGroup", GroupInst(g));
}

Error fGroupGetAll(ConnT& c) {
  GroupRequest q;
  Error err;
  if (!ReadGroupRequest(c, q, 0, &err)) return err;
  Result<std::vector<TagGroupT>> all = c.Groups().GetAll(q.r.name);
  if (!all) return c.SendError(all.error());
  size_t size = 8;
  for (const TagGroupT& g : *all) size += 12 + g.Id.size() + g.Name.size() + g.Comment.size();
  TideBufT pkt = TideBufT::NewFlow(0, static_cast<int64_t>(size));
  pkt.AddInt(static_cast<int64_t>(all->size()));
  for (const TagGroupT& g : *all) {
    pkt.AddString(g.Id);
    pkt.AddString(g.Name);
    pkt.AddString(g.Comment);
  }
  return SendLogged(c, pkt);
}

Error fGroupGetRefs(ConnT& c) {
  GroupRequest q;
  Error err;
  if (!ReadGroupRequest(c, q, kId, &err)) return err;
  Result<std::vector<TagRefInfoT>> refs = c.Groups().GetGroupTagRefs(q.r.name, q.id);
  if (!refs) return c.SendError(refs.error());
  // Every stored series id is read before anything of the reply is written.
  std::vector<int64_t> ids;
  ids.reserve(refs->size());
  size_t size = 8;
  for (const TagRefInfoT& r : *refs) {
    Result<int64_t> id = server::ParseDecimal(r.SeriesId);
    if (!id) return c.SendError(id.error());
    ids.push_back(*id);
    size += 12 + r.Id.size();
  }
  TideBufT pkt = TideBufT::NewFlow(0, static_cast<int64_t>(size));
  pkt.AddInt(static_cast<int64_t>(refs->size()));
  for (size_t i = 0; i < refs->size(); ++i) {
    pkt.AddString((*refs)[i].Id);
    pkt.AddInt(ids[i]);
  }
  return SendLogged(c, pkt);
}

Error fGroupAddRefs(ConnT& c) {
  GroupRequest q;
  Error err;
  if (!ReadGroupRequest(c, q, kId, &err)) return err;
  std::vector<TagRefInfoT> refs;
  auto item = [&](TideBufT& rd) -> std::optional<TagRefInfoT> {
    std::optional<int64_t> id = rd.GetInt();
    if (!id) return std::nullopt;
    return TagRefInfoT{"", q.r.name, std::to_string(*id)};
  };
  if (!ReadItems(c, *q.r.rd, 8, refs, item, &err)) return err;
  if (Error e = c.Groups().AddTagRefs(q.r.name, q.id, refs, c.Remote())) return c.SendError(e);
  return AckAndPublish(c, event::AddGroupTags, "addTagRefs", TagsInst(refs));
}

Error fGroupRemoveRefs(ConnT& c) {
  GroupRequest q;
  Error err;
  if (!ReadGroupRequest(c, q, kId, &err)) return err;
  std::vector<TagRefInfoT> refs;
  auto item = [](TideBufT& rd) -> std::optional<TagRefInfoT> {
    std::optional<std::string> id = rd.GetString();
    if (!id) return std::nullopt;
    return TagRefInfoT{std::move(*id), "", ""};
  };
  if (!ReadItems(c, *q.r.rd, 4, refs, item, &err)) return err;
  if (Error e = c.Groups().RemoveTagRefs(q.r.name, q.id, refs)) return c.SendError(e);
  return AckAndPublish(c, event::RemoveGroupTags, "removeTagRefs", TagsInst(refs));
}

}  // namespace vel::tcp
