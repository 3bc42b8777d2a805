#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/event_hub.h"
#include "server/groups/tag_groups.h"
#include "web/commands/handlers.h"

namespace vel::web {
namespace {

using server::TagGroupT;
using server::TagRefInfoT;

// "p" as an object, after making the reply's own (every reply has one).
const ValueMap* Params(CommandCtx& c) {
  c.reply.MakeP();
  return Object(c.req.Param);
}

// The parameters of a command on one group: "p" an object, else
// BadPacket; its "baseName" and "groupId" texts, else GroupInvalidId.
struct GroupKey {
  const ValueMap* p = nullptr;
  const std::string* base = nullptr;
  const std::string* id = nullptr;
};
Error ReadKey(CommandCtx& c, GroupKey& k) {
  k.p = Params(c);
  if (!k.p) return errs::BadPacket;
  k.base = TextParam(k.p, "baseName");
  if (!k.base) return errs::GroupInvalidId;
  k.id = TextParam(k.p, "groupId");
  if (!k.id) return errs::GroupInvalidId;
  return {};
}

// The success of a change of one group: {"GroupInst": g}, published.
Outcome GroupChanged(CommandCtx& c, int64_t type, const TagGroupT& g) {
  c.reply.PutWith("GroupInst", [&](JsonWriter& w) { WriteJson(w, g); });
  PublishReply(c.svc.hub, type, c.reply);
  return {};
}

void PutRefs(CommandCtx& c, const std::vector<TagRefInfoT>& refs) {
  c.reply.PutWith("TagsInst", [&](JsonWriter& w) {
    w.BeginArray();
    for (const TagRefInfoT& r : refs) WriteJson(w, r);
    w.EndArray();
  });
}

// "refInst" as references: every item an object whose keys "id",
// "baseName" and "seriesId" (in any case) hold texts, an absent or null key
// standing for "". Nothing is decoded into `out` past the first bad item.
Error ReadRefs(const ValueMap* p, std::vector<TagRefInfoT>& out) {
  auto it = p->find("refInst");
  const ValueList* items = it == p->end() ? nullptr : it->second.IfList();
  if (!items) return errs::GroupTagsRefIsEmpty;
  out.reserve(items->size());
  for (const Value& item : *items) {
    const ValueMap* m = item.IfMap();
    if (!m) return Error::Text(std::string("json: cannot unmarshal ") + KindName(item.kind()) + " into a tag reference");
    TagRefInfoT r;
    if (Error e = server::ReadRefFields(*m, r)) return e;
    out.push_back(std::move(r));
  }
  return {};
}

// "addTagRefs" and "removeTagRefs": the decoded references go to
// change(key, refs), and the reply holds them as it leaves them.
template <class Change>
Outcome ChangeRefs(CommandCtx& c, int64_t type, Change change) {
  GroupKey k;
  if (Error e = ReadKey(c, k)) return e;
  std::vector<TagRefInfoT> refs;
  if (Error e = ReadRefs(k.p, refs)) return e;
  if (Error e = change(k, refs)) return e;
  c.reply.Put("groupId", Value::Str(*k.id));
  PutRefs(c, refs);
  PublishReply(c.svc.hub, type, c.reply);
  return {};
}

}  // namespace

namespace cmd {

Outcome GetGroup(CommandCtx& c) {
  const ValueMap* p = Params(c);
  if (!p) return errs::BadPacket;
  if (!TextParam(p, "baseName")) return errs::IncorrectBaseName;
  return {};
}

Outcome GetTagGroups(CommandCtx& c) {
  const ValueMap* p = Params(c);
  if (!p) return errs::BadPacket;
  const std::string* base = TextParam(p, "baseName");
  if (!base) return errs::IncorrectBaseName;
  Result<std::vector<TagGroupT>> all = c.svc.groups.GetAll(*base);
  if (!all) return {all.error(), 11000};
  c.reply.PutWith("GroupInst", [&](JsonWriter& w) {
    w.BeginArray();
    for (const TagGroupT& g : *all) WriteJson(w, g);
    w.EndArray();
  });
  return {};
}

Outcome AddTagGroup(CommandCtx& c) {
  const ValueMap* p = Params(c);
  if (!p) return errs::BadPacket;
  const std::string* base = TextParam(p, "baseName");
  if (!base) return errs::IncorrectBaseName;
  const ValueMap* inst = ObjectParam(p, "GroupInst");
  if (!inst) return errs::GroupInvalidGroupInstData;
  const std::string* name = TextParam(inst, "name");
  if (!name) return errs::GroupInvalidName;
  const std::string* comment = TextParam(inst, "comment");
  TagGroupT g{"", *base, *name, comment ? *comment : std::string(), {}};
  if (Error e = c.svc.groups.Add(g, *base)) return e;
  return GroupChanged(c, event::AddGroup, g);
}

Outcome UpdateTagGroup(CommandCtx& c) {
  GroupKey k;
  if (Error e = ReadKey(c, k)) return e;
  TagGroupT g;
  g.Id = *k.id;
  if (c.svc.groups.GetGroup(g, *k.base)) return errs::GroupInvalidId;
  const ValueMap* inst = ObjectParam(k.p, "GroupInst");
  if (!inst) return errs::GroupInvalidGroupInstData;
  if (const std::string* name = TextParam(inst, "name")) g.Name = *name;
  if (const std::string* comment = TextParam(inst, "comment")) g.Comment = *comment;
  if (Error e = c.svc.groups.Update(g, *k.base)) return e;
  return GroupChanged(c, event::UpdateGroup, g);
}

Outcome RemoveTagGroup(CommandCtx& c) {
  GroupKey k;
  if (Error e = ReadKey(c, k)) return e;
  TagGroupT g;
  g.Id = *k.id;
  if (Error e = c.svc.groups.Delete(g, *k.base)) return e;
  return GroupChanged(c, event::RemoveGroup, g);
}

Outcome GetTagRefs(CommandCtx& c) {
  GroupKey k;
  if (Error e = ReadKey(c, k)) return e;
  Result<std::vector<TagRefInfoT>> refs = c.svc.groups.GetGroupTagRefs(*k.base, *k.id);
  if (!refs) return refs.error();
  PutRefs(c, *refs);
  return {};
}

Outcome AddTagRefs(CommandCtx& c) {
  // The stored references replace the items; series referenced already
  // are left out.
  return ChangeRefs(c, event::AddGroupTags, [&](const GroupKey& k, std::vector<TagRefInfoT>& refs) {
    return c.svc.groups.AddTagRefs(*k.base, *k.id, refs, c.session.Remote());
  });
}

Outcome RemoveTagRefs(CommandCtx& c) {
  return ChangeRefs(c, event::RemoveGroupTags, [&c](const GroupKey& k, std::vector<TagRefInfoT>& refs) {
    return c.svc.groups.RemoveTagRefs(*k.base, *k.id, refs);
  });
}

}  // namespace cmd

}  // namespace vel::web
