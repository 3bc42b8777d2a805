/*
 * Runs the insert, select, update and remove requests on the store handle each one points to.
 * Insert handles one document; the other three resolve the collection to a folder, settle a list
 * of names, parse the condition and then work through the names one at a time. The helpers cut,
 * match and merge data in memory and call the hooks, while document reads and writes go through
 * the handle. Keys and conditions are checked before the loop, so an error inside it leaves
 * earlier documents already processed.
 */
#include "store/requests.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "store/condition.h"
#include "store/store_errors.h"

namespace vel::store {
namespace {

using CondPtr = std::shared_ptr<const Condition>;

std::string Join(std::string_view folder, std::string_view key) {
  std::string p(folder);
  p.push_back('/');
  p.append(key);
  return p;
}

// The request's own name list: the checked key list, or the folder's names.
Result<NameList> ListOf(VellumT& p, const std::string& folder, const std::vector<std::string>& pk) {
  if (pk.empty()) return p.Names(folder);
  // Given keys keep their order and duplicates, so a key listed twice is handled twice. They are
  // not looked up here: a key without a document shows up only when the request reaches it.
  for (const std::string& k : pk)
    if (Error e = CheckKey(k)) return e;
  return NameList(std::make_shared<const std::vector<std::string>>(pk));
}

Result<CondPtr> ParseWhere(const std::string& where) {
  if (where.empty()) return CondPtr();
  return ParseCondition(where);
}

// A condition shuts out the test function: with both set, f is not called. With neither, each
// document matches.
bool Matches(const Condition* c, const WhereFn& f, const ValueMap& doc) {
  if (c) {
    Result<bool> r = Evaluate(*c, doc);
    return r.ok() && *r;
  }
  return !f || f(doc);
}

bool HookApplies(std::string_view pattern, std::string_view hookPath) {
  if (pattern.ends_with('*'))
    return hookPath.find(pattern.substr(0, pattern.size() - 1)) != std::string_view::npos;
  return hookPath.ends_with(pattern);
}

bool AnyHookApplies(const TriggerTable& t, const std::string& folder) {
  const std::string hookPath = folder + "/";
  return std::any_of(t.begin(), t.end(),
                     [&](const auto& e) { return e.second && HookApplies(e.first, hookPath); });
}

// Runs the applicable hooks; each later hook sees the replacement of an
// earlier one. The first cancel or refusal ends the run.
Result<TriggerResult> RunHooks(const TriggerTable& t, VellumT& store, const std::string& folder,
                               std::string_view collection, const DocRef& doc, const OptionsInstT& o) {
  TriggerResult out;
  if (t.empty()) return out;
  const std::string hookPath = folder + "/";
  for (const auto& [pattern, hook] : t) {
    if (!hook || !HookApplies(pattern, hookPath)) continue;
    Result<TriggerResult> r = hook->F(store, collection, out.replacement ? DocRef(*out.replacement) : doc, o);
    if (!r) return r.error();
    // The result may still carry an earlier hook's replacement, so callers test cancel first.
    if (r->cancel) {
      out.cancel = true;
      return out;
    }
    if (r->replacement) out.replacement = std::move(r->replacement);
  }
  return out;
}

Error InvalidKeyName(const std::string& k) { return Error::Text("invalid key name \"" + k + "\""); }

// Merges s into t. `replace` names top-level keys assigned whole.
Error Merge(const ValueMap& s, ValueMap& t, bool strict, const std::vector<std::string>* replace) {
  for (const auto& [k, v] : s) {
    auto it = t.find(k);
    // A whole key skips the map merge but not the strict check below: a listed key the document
    // lacks still fails in strict mode.
    const bool whole = replace && std::find(replace->begin(), replace->end(), k) != replace->end();
    if (const ValueMap* vm = v.IfMap(); vm && !whole) {
      if (it != t.end()) {
        if (ValueMap* tm = it->second.IfMap()) {
          // No replace list goes down, so a nested key with the same name as a listed one is still
          // merged. An error can leave t partly merged, so callers must pass a copy they can drop.
          if (Error e = Merge(*vm, *tm, strict, nullptr)) return e;
          continue;
        }
        if (strict) return Error::Text("invalid filed type \"" + k + "\"");
        it->second = v;
        continue;
      }
    }
    if (it != t.end()) {
      it->second = v;
    } else {
      if (strict) return InvalidKeyName(k);
      t.emplace(k, v);
    }
  }
  return {};
}

// Removes the "/"-separated path; FieldsNotFound when it runs through a
// value that is not a map (or is absent above the last component).
Error RemovePath(ValueMap& m, std::string_view path) {
  // "looping/lt" is split at its first slash: "looping" must be a map, and the call for "lt"
  // erases from it. A map emptied this way stays in place.
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) {
    if (auto it = m.find(path); it != m.end()) m.erase(it);
    return {};
  }
  auto it = m.find(path.substr(0, slash));
  ValueMap* sub = it == m.end() ? nullptr : it->second.IfMap();
  if (!sub) return FieldsNotFound;
  return RemovePath(*sub, path.substr(slash + 1));
}

// [begin, end) of the names a select keeps, every count clamped to n.
std::pair<size_t, size_t> Cut(size_t n, int64_t skip, int64_t top, int64_t last) {
  // s never passes n, so n - s below cannot wrap. With n = 4, a skip of 9 gives s = 4 and a skip
  // of -5 gives 0.
  const size_t s = skip <= 0 ? 0 : static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(skip), n));
  if (last > 0) {
    // The skip counts from the end here. For n = 4, skip = 1, last = 2: rest = 3, k = 2, and the
    // range is [1, 3), the second and third names.
    const size_t rest = n - s;
    const size_t k = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(last), rest));
    return {rest - k, rest};
  }
  if (top > 0) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(top), n - s));
    return {s, s + k};
  }
  return {0, n};
}

}  // namespace

Error InsertT::Insert(const DocRef& doc) const {
  // This test must come first because the next line dereferences p_ for the options; the same test
  // in InsertWithOption would come too late.
  if (!p_) return IncorrectBaseNotOpened;
  return InsertWithOption(doc, p_->options().CalcOption(to_));
}

Error InsertT::Insert(const Value& doc) const {
  if (!p_) return IncorrectBaseNotOpened;
  return InsertWithOption(doc, p_->options().CalcOption(to_));
}

Error InsertT::InsertWithOption(const Value& doc, const OptionsInstT& opts) const {
  if (!p_) return IncorrectBaseNotOpened;
  const ValueMap* m = doc.IfMap();
  if (!m) return Error::Text("invalid type");
  return InsertWithOption(DocRef(*m), opts);
}

Error InsertT::InsertWithOption(const DocRef& doc, const OptionsInstT& opts) const {
  if (!p_) return IncorrectBaseNotOpened;
  Result<std::string> folder = p_->calcPath(to_);
  if (!folder) return folder.error();
  // The key is taken from the caller's document before the hooks run, so a replacement with
  // another key value changes the content but not the file name.
  Result<Value> kv = KeyValue(doc, opts.PK);
  if (!kv) return kv.error();
  Result<std::string> key = KeyText(*kv);
  if (!key) return key.error();
  if (Error e = CheckKey(*key)) return e;

  Result<TriggerResult> h = RunHooks(p_->options().TriggerInsert, *p_, *folder, to_, doc, opts);
  if (!h) return h.error();
  if (h->cancel) return {};
  Result<std::string> raw = EncodeDocument(h->replacement ? DocRef(*h->replacement) : doc, opts);
  if (!raw) return raw.error();
  return p_->CreateDocument(*folder, *key, std::move(*raw));
}

Result<Recs> SelectT::Select() const {
  if (!p_) return SelectIsClosed;
  const OptionsInstT o = p_->options().CalcOption(from_);
  Result<std::string> folder = p_->calcPath(from_);
  if (!folder) return folder.error();
  Result<NameList> names = ListOf(*p_, *folder, pk_);
  if (!names) return names.error();
  Result<CondPtr> cond = ParseWhere(where_);
  if (!cond) return cond.error();

  const std::vector<std::string>& all = **names;
  // The cut is made on names before the condition is tested, so top limits the documents read, not
  // the matches: Top(2) can return fewer than two records even if later documents would match.
  const auto [begin, end] = Cut(all.size(), skip_, top_, last_);
  Recs out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    Result<DocPtr> doc = p_->GetDocument(all[i], *folder, o);
    if (!doc) return doc.error();
    if (!Matches(cond->get(), whereFunc_, **doc)) continue;
    if (fields_.empty()) {
      out.push_back(RecT{all[i], std::move(*doc)});
      continue;
    }
    ValueMap chosen;
    for (const std::string& f : fields_)
      if (auto it = (*doc)->find(f); it != (*doc)->end()) chosen.insert_or_assign(f, it->second);
    if (!chosen.empty()) out.push_back(RecT{all[i], std::make_shared<const ValueMap>(std::move(chosen))});
  }
  return out;
}

Error UpdateT::Update() const {
  if (!p_) return IncorrectBaseNotOpened;
  const OptionsInstT o = p_->options().CalcOption(to_);
  Result<std::string> folder = p_->calcPath(to_);
  if (!folder) return folder.error();
  Result<CondPtr> cond = ParseWhere(where_);
  if (!cond) return cond.error();
  // A new key is checked before any file is touched.
  std::optional<std::string> setKey;
  // The new key becomes the target name for each matching document. A second match would find that
  // name taken and fail, so a key change suits a single document.
  if (auto it = fieldset_.find(o.PK); it != fieldset_.end()) {
    Result<std::string> k = KeyText(it->second);
    if (!k) return k.error();
    if (Error e = CheckKey(*k)) return e;
    setKey = std::move(*k);
  }
  Result<NameList> names = ListOf(*p_, *folder, pk_);
  if (!names) return names.error();

  for (const std::string& n : **names) {
    const std::string path = Join(*folder, n);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Error::Errno(errno, "stat " + path);
    // This looks at the mode bits for owner, group and others, so a 0444 file is refused whichever
    // user runs the process. It comes before the match test: a read-only document that would not
    // match ends the update too.
    if ((st.st_mode & 0222) == 0) return Error::Errno(EACCES, "open " + path);
    Result<DocPtr> doc = p_->GetDocument(n, *folder, o);
    if (!doc) return doc.error();
    if (!Matches(cond->get(), whereFunc_, **doc)) continue;

    const std::string& newKey = setKey ? *setKey : n;
    if (newKey != n) {
      Result<bool> taken = IsExistsFile(Join(*folder, newKey));
      if (!taken) return taken.error();
      if (*taken) return Error::Text("pk " + newKey + " value already exist");
    }
    // The document read may be shared with the cache and with select results, so the merge works
    // on a deep copy that a failure or cancel simply drops.
    ValueMap copy = DeepCopyMap(**doc);
    if (Error e = Merge(fieldset_, copy, strict_, &replace_)) return e;
    Result<TriggerResult> h = RunHooks(p_->options().TriggerUpdate, *p_, *folder, to_, DocRef(copy), o);
    if (!h) return h.error();
    if (h->cancel) return {};
    Result<std::string> raw = EncodeDocument(h->replacement ? *h->replacement : copy, o);
    if (!raw) return raw.error();
    if (Error e = p_->ReplaceDocument(*folder, n, newKey, std::move(*raw), transaction_)) return e;
  }
  return {};
}

RemoveCount RemoveT::Remove() const {
  if (!p_) return {0, IncorrectBaseNotOpened};
  Result<std::string> folder = p_->calcPath(from_);
  if (!folder) return {0, folder.error()};
  Result<NameList> names = ListOf(*p_, *folder, pk_);
  if (!names) return {0, names.error()};
  Result<CondPtr> cond = ParseWhere(where_);
  if (!cond) return {0, cond.error()};
  const OptionsInstT o = p_->options().CalcOption(from_);
  const TriggerTable& hooks = p_->options().TriggerRemove;
  const bool hooked = AnyHookApplies(hooks, *folder);
  // Without read, doc stays null. It is dereferenced below only for a field set or hooks, and both
  // make read true; a new use of doc needs its own term here.
  const bool read = *cond || whereFunc_ || !fieldset_.empty() || hooked;

  int64_t count = 0;
  for (const std::string& n : **names) {
    DocPtr doc;
    if (read) {
      Result<DocPtr> r = p_->GetDocument(n, *folder, o);
      if (!r) return {count, r.error()};
      doc = std::move(*r);
      if (!Matches(cond->get(), whereFunc_, *doc)) continue;
    }
    if (!fieldset_.empty()) {
      ValueMap copy = DeepCopyMap(*doc);
      for (const std::string& path : fieldset_)
        if (!RemovePath(copy, path)) ++count;
      Result<std::string> raw = EncodeDocument(copy, o);
      if (!raw) return {count, raw.error()};
      // The file is written back under its own name even when no path was found, and the loop
      // moves on without running the remove hooks.
      if (Error e = p_->ReplaceDocument(*folder, n, n, std::move(*raw), false)) return {count, e};
      continue;
    }
    if (hooked) {
      Result<TriggerResult> h = RunHooks(hooks, *p_, *folder, from_, DocRef(*doc), o);
      if (!h) return {count, h.error()};
      if (h->cancel) return {count, {}};
    }
    if (Error e = p_->DeleteDocument(*folder, n)) return {count, e};
    ++count;
  }
  return {count, {}};
}

}  // namespace vel::store
