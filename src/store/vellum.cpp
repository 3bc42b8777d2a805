/*
 * Moves documents between memory and a folder tree and keeps a document cache and a name-list
 * cache in step with it. A read tries the document cache, then the file, and is decoded by the
 * collection's options. A write arrives at writeLocked already encoded; that method replaces the
 * file, then updates the name list and caches the raw bytes, which the next read decodes. The path
 * string built by calcPath and Join is also the cache key, so one folder must be spelled the same
 * way in every call.
 */
#include "store/vellum.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <span>

#include "common/file_ops.h"
#include "common/crypto.h"
#include "common/file_util.h"
#include "common/path.h"
#include "common/quote.h"
#include "store/requests.h"
#include "store/store_errors.h"

namespace vel::store {
namespace {

// A view without a copy: the string behind it must outlive the span.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Adds one "/" and cleans nothing: "/r/c" and "7" give "/r/c/7", while a folder passed as "/r/c/"
// would give a second cache key for the same file.
std::string Join(std::string_view folder, std::string_view key) {
  std::string p;
  p.reserve(folder.size() + 1 + key.size());
  p.append(folder);
  p.push_back('/');
  p.append(key);
  return p;
}

std::string TempName(std::string_view key) {
  std::string t(kTempPrefix);
  t.append(key);
  return t;
}

// lstat: a dangling link also takes a name.
Result<bool> NameTaken(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Error::Errno(errno, "lstat " + path);
}

// mkdir of every missing folder of `folder`, 0755 each (`last` for the
// folder itself); the made ones are appended to `made` (outermost first).
Error MakeFolders(const std::string& folder, std::vector<std::string>& made, mode_t last) {
  // Starts at 1 so that a leading "/" is not taken for a folder of its own: "/a/b" is cut at 2 and
  // 4, giving "/a" and then "/a/b".
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i != folder.size() && folder[i] != '/') continue;
    std::string part = folder.substr(0, i);
    if (::mkdir(part.c_str(), i == folder.size() ? last : DefaultConfig.DirMode) == 0) {
      // Only folders this call made are recorded; one that was there before (EEXIST) must survive
      // a rollback.
      made.push_back(std::move(part));
    } else if (errno != EEXIST) {
      return Error::Errno(errno, "mkdir " + part);
    }
  }
  return {};
}

Error InvalidKey(std::string_view key) { return Error::Text("invalid document key: " + QuoteText(key)); }

void RemoveFolders(const std::vector<std::string>& made) {
  // Innermost first, since rmdir takes only empty folders; one that has gained other content
  // stays.
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
}

}  // namespace

Error CheckFileName(std::string_view key) {
  // The length 2 is spelled out because the set contains a NUL, which would otherwise end it after
  // "/".
  const bool bad = key.empty() || key == "." || key == ".." ||
                   key.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos;
  return bad ? InvalidKey(key) : Error();
}

Error CheckKey(std::string_view key, bool allowTemp) {
  if (Error e = CheckFileName(key)) return e;
  if (key.find('\\') != std::string_view::npos || (!allowTemp && key.starts_with(kTempPrefix)))
    return InvalidKey(key);
  return {};
}

Result<std::string> EncodeDocument(const DocRef& d, const OptionsInstT& o) {
  const EncoderT& enc = o.encoder();
  Result<std::string> r = o.Ident ? enc.MarshalIndent(d, "", "  ") : enc.Marshal(d);
  // One return for two cases: a failed encoding, and plain text of a collection that is not
  // sealed.
  if (!r || !o.Encryption) return r;
  return EncryptAES(o.SecureKey, *r);
}

Result<ValueMap> DecodeDocument(std::string_view raw, const OptionsInstT& o) {
  // Tested before the cipher, so an empty file of a sealed collection gives this error and not a
  // decryption one.
  if (raw.empty()) return Error::Text("empty document");
  if (!o.Encryption) return o.encoder().Unmarshal(raw);
  Result<std::string> plain = DecryptAES(o.SecureKey, raw);
  if (!plain) return plain.error();
  return o.encoder().Unmarshal(*plain);
}

Result<bool> IsExistsFile(const std::string& path) {
  // stat would stop at the NUL and answer for a shorter path.
  if (HasNul(path)) return Error::Errno(EINVAL, "stat " + path);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Error::Errno(errno, "stat " + path);
}

Value deepCopy(const Value& v) { return v; }
ValueMap DeepCopyMap(const ValueMap& m) { return m; }

Result<std::string> EncryptAES(std::string_view key, std::string_view plain) {
  auto r = GcmSeal(AsBytes(key), AsBytes(plain));
  if (!r) return r.error();
  return std::string(r->begin(), r->end());
}

// The cipher's error is passed on unchanged, so a caller can still tell a failed authentication by
// its identity.
Result<std::string> DecryptAES(std::string_view key, std::string_view sealed) {
  auto r = GcmOpen(AsBytes(key), AsBytes(sealed));
  if (!r) return r.error();
  return std::string(r->begin(), r->end());
}

VellumT::VellumT(std::string root, std::string name, OptionsT options)
    : root_(std::move(root)), name_(std::move(name)), options_(std::move(options)) {}

Result<std::unique_ptr<VellumT>> VellumT::Open(std::string_view path, OptionsT options) {
  if (path.empty() || HasNul(path)) return IncorrectBaseName;
  // "cfg/main.cfg" gives root "cfg" and name "main.cfg". Without a slash the root is empty, and
  // calcPath then yields "/tasks" for "tasks".
  const size_t slash = path.rfind('/');
  std::string root = slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name.empty()) return IncorrectBaseName;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<VellumT>(new VellumT(std::move(root), std::move(name), std::move(options)));
}

Result<std::string> VellumT::calcPath(std::string_view collection) const {
  std::string_view body = collection;
  // Just one leading slash goes: "//tasks" becomes "/tasks", whose first component is empty and
  // refused below, while "tasks///" passes as "tasks".
  if (body.starts_with('/')) body.remove_prefix(1);
  while (body.ends_with('/')) body.remove_suffix(1);
  bool ok = !body.empty() && !HasNul(body) && body.find('\\') == std::string_view::npos;
  // Walks the components: for "grp/b1", i = 0 and j = 3 give "grp", then i = 4 finds no slash and
  // takes the rest, "b1". The first bad component ends the loop.
  for (size_t i = 0; ok;) {
    size_t j = body.find('/', i);
    std::string_view c = body.substr(i, j == std::string_view::npos ? j : j - i);
    ok = !c.empty() && c != "." && c != "..";
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (!ok) return Error::Text("invalid collection path: " + QuoteText(collection));
  return Join(root_, body);
}

Result<DocPtr> VellumT::GetDocument(std::string_view key, std::string_view folder, const OptionsInstT& o) {
  if (Error e = CheckFileName(key)) return e;
  const std::string path = Join(folder, key);
  docGets_.fetch_add(1, std::memory_order_relaxed);
  // The quick path without the store lock. An entry with only raw bytes, as a write leaves it,
  // falls through to be decoded.
  if (auto hit = docs_.Get(path); hit && hit->doc) return hit->doc;

  // Read, decode and cache under the read lock: a writer cannot slip in
  // between, so older bytes never replace newer ones in the cache.
  std::shared_lock lock(mu_);
  std::shared_ptr<const std::string> raw;
  // Looked up again, because another thread may have filled or replaced the entry before the lock
  // was taken. Raw bytes found here spare the file read.
  if (auto hit = docs_.Get(path)) {
    if (hit->doc) return hit->doc;
    raw = hit->raw;
  } else {
    fileReads_.fetch_add(1, std::memory_order_relaxed);
    Result<std::string> bytes = ReadWholeFile(path);
    if (!bytes) return bytes.error();
    raw = std::make_shared<const std::string>(std::move(*bytes));
  }
  Result<ValueMap> doc = DecodeDocument(*raw, o);
  if (!doc) return doc.error();
  auto shared = std::make_shared<const ValueMap>(std::move(*doc));
  // Reached only after a successful decode, so a broken file is read again next time. Two readers
  // may both get here under the shared lock; no writer runs meanwhile, so they store equal
  // content.
  docs_.Put(path, CacheDocItemT{std::move(raw), shared});
  return DocPtr(std::move(shared));
}

VellumT::IoCountsT VellumT::IoCounts() const {
  // Four separate relaxed loads: while other threads work, the numbers need not belong to one
  // moment.
  return {docGets_.load(std::memory_order_relaxed), fileReads_.load(std::memory_order_relaxed),
          listings_.load(std::memory_order_relaxed), writes_.load(std::memory_order_relaxed)};
}

Error VellumT::PutDocument(std::string_view key, std::string_view folder, const DocRef& d,
                           const OptionsInstT& o) {
  if (Error e = CheckFileName(key)) return e;
  // Encoded before the lock is taken: a failure has touched nothing yet, and readers do not wait
  // for the encoder or the cipher.
  Result<std::string> raw = EncodeDocument(d, o);
  if (!raw) return raw.error();
  std::unique_lock lock(mu_);
  return writeLocked(std::string(folder), key, std::move(*raw));
}

bool VellumT::sealedFolder(const std::string& folder) const {
  // The folder must be longer than root plus "/", and the "/" must stand right after the root:
  // with root "/r", "/r/udl" is looked up as "udl", while "/rx/udl" is not below it.
  if (folder.size() <= root_.size() + 1 || !folder.starts_with(root_) || folder[root_.size()] != '/') return false;
  return options_.CalcOption(std::string_view(folder).substr(root_.size() + 1)).Encryption;
}

Error VellumT::writeLocked(const std::string& folder, std::string_view key, std::string raw,
                           bool listName) {
  const std::string path = Join(folder, key);
  const bool sealed = sealedFolder(folder);
  if (sealed) {
    // The folder is closed before the new bytes are written into it; if that fails, nothing is
    // written. A folder that stat cannot reach is left for the write itself to report. The mask
    // 07777 cuts the file type off the mode.
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & 07777) != DefaultConfig.SealedDirMode &&
        ::chmod(folder.c_str(), DefaultConfig.SealedDirMode) != 0)
      return Error::Errno(errno, "chmod " + folder);
  }
  const mode_t mode = sealed ? DefaultConfig.SealedFileMode : DefaultConfig.FileMode;
  writes_.fetch_add(1, std::memory_order_relaxed);
  if (Error e = WriteFileAtomic(path, raw, mode, Join(folder, TempName(key)))) {
    // After a failed write the cached entry is not relied on; the next read goes to the file.
    docs_.Remove(path);
    return e;
  }
  // A replaced file keeps its old mode; the folder already shuts others out.
  if (sealed) (void)::chmod(path.c_str(), mode);
  // Temporary names stay out of the cached list, as getFileList keeps them out of a fresh one.
  if (listName && !key.starts_with(kTempPrefix)) addName(folder, key);
  // Caches the raw bytes with a null map: decoding waits for the first GetDocument, and the map
  // decoded from the previous content is dropped.
  docs_.Put(path, CacheDocItemT{std::make_shared<const std::string>(std::move(raw)), nullptr});
  return {};
}

void VellumT::addName(const std::string& folder, std::string_view key) {
  auto list = lists_.Get(folder);
  // No cached list, nothing to mend: the next Names call lists the folder with the new file in it.
  if (!list) return;
  const auto& names = **list;
  if (std::find(names.begin(), names.end(), key) != names.end()) return;
  // Callers may still hold the old list, so a changed copy takes its place. The new name goes to
  // the end, so a cached list is not always sorted as a fresh listing is.
  auto copy = std::make_shared<std::vector<std::string>>();
  copy->reserve(names.size() + 1);
  *copy = names;
  copy->emplace_back(key);
  lists_.Put(folder, std::move(copy));
}

void VellumT::dropName(const std::string& folder, std::string_view key) {
  auto list = lists_.Get(folder);
  if (!list) return;
  const auto& names = **list;
  auto it = std::find(names.begin(), names.end(), key);
  if (it == names.end()) return;
  auto copy = std::make_shared<std::vector<std::string>>(names);
  // The iterator belongs to the old vector, so its offset is carried over to the copy.
  copy->erase(copy->begin() + (it - names.begin()));
  lists_.Put(folder, std::move(copy));
}

void VellumT::renameName(const std::string& folder, std::string_view from, std::string_view to) {
  auto list = lists_.Get(folder);
  if (!list) return;
  auto copy = std::make_shared<std::vector<std::string>>(**list);
  auto it = std::find(copy->begin(), copy->end(), from);
  // The new name takes the old one's position; if the old name was not listed, the new one is
  // appended.
  if (it != copy->end()) *it = std::string(to);
  else copy->emplace_back(to);
  lists_.Put(folder, std::move(copy));
}

Result<std::vector<std::string>> VellumT::getFileList(const std::string& folder) {
  // opendir would stop at the NUL and list another folder.
  if (HasNul(folder)) return Error::Errno(EINVAL, "open " + folder);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    Error fs = Error::Errno(errno, "open " + folder);
    if (errno == ENOENT) return Error::Join({FolderNotFound, fs});
    return fs;
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) break;
    std::string_view n(e->d_name);
    if (n == "." || n == ".." || n.starts_with(kTempPrefix)) continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report a type, so the entry is asked for it. Links are not
    // followed, hence a link to a folder counts as a name, just as it does when the type is
    // reported.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) names.emplace_back(n);
  }
  // Saved before closedir, which may overwrite errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Error::Errno(err, "readdir " + folder);
  std::sort(names.begin(), names.end());
  return names;
}

Error VellumT::RM(std::string_view path) {
  Result<std::string> folder = calcPath(path);
  if (!folder) return folder.error();
  std::unique_lock lock(mu_);
  // The trailing slash keeps siblings apart: removing "grp/b1" must not drop the entries of
  // "grp/b10".
  const std::string below = *folder + "/";
  // The caches are emptied before the disk is touched, so a removal that fails halfway leaves no
  // entry for a file already gone.
  docs_.Remove(*folder);
  docs_.RemoveAllIn(below);
  lists_.Remove(*folder);
  lists_.RemoveAllIn(below);
  const std::string full = CleanPath(*folder);
  Result<bool> taken = NameTaken(full);
  if (!taken) return taken.error();
  if (!*taken) return {};
  std::error_code ec;
  std::filesystem::remove_all(full, ec);
  if (ec) return Error::Errno(ec.value(), "remove " + full);
  return {};
}

Result<NameList> VellumT::Names(const std::string& folder) {
  if (auto list = lists_.Get(folder)) return *list;
  // Listing and caching under the read lock: no write can land between
  // them and go missing from the cached list.
  std::shared_lock lock(mu_);
  // Another reader may have listed the folder while this one waited for the lock.
  if (auto list = lists_.Get(folder)) return *list;
  listings_.fetch_add(1, std::memory_order_relaxed);
  Result<std::vector<std::string>> names = getFileList(folder);
  if (!names) return names.error();
  NameList list = std::make_shared<const std::vector<std::string>>(std::move(*names));
  lists_.Put(folder, list);
  return list;
}

Error VellumT::CreateDocument(const std::string& folder, std::string_view key, std::string raw) {
  std::unique_lock lock(mu_);
  std::vector<std::string> made;
  // Only the collection's own folder gets the sealed mode; missing parents get the ordinary one.
  Error e = MakeFolders(folder, made, sealedFolder(folder) ? DefaultConfig.SealedDirMode : DefaultConfig.DirMode);
  if (!e) {
    Result<bool> taken = NameTaken(Join(folder, key));
    if (!taken) e = taken.error();
    else if (*taken) e = Error::Text("document key:" + std::string(key) + " exist");
    else e = writeLocked(folder, key, std::move(raw));
  }
  // Removes just what this call made, so a failed insert into a new collection leaves no empty
  // folders behind.
  if (e) RemoveFolders(made);
  return e;
}

Error VellumT::ReplaceDocument(const std::string& folder, std::string_view oldKey,
                               std::string_view newKey, std::string raw, bool transactional) {
  std::unique_lock lock(mu_);
  const std::string path = Join(folder, newKey);
  const bool rename = newKey != oldKey;
  // With an unchanged key the file is meant to exist, so only a new key is tested.
  if (rename) {
    Result<bool> taken = NameTaken(path);
    if (!taken) return taken.error();
    if (*taken) return Error::Text("pk " + std::string(newKey) + " value already exist");
  }
  if (transactional) {
    const std::string tmp = Join(folder, TempName(newKey));
    // ENOENT is the normal case: no leftover from an interrupted write.
    if (Fops().Unlink(tmp.c_str()) != 0 && errno != ENOENT) return Error::Errno(errno, "remove " + tmp);
  }
  if (rename) {
    // Written under the new key first, the old one removed after: a failure
    // at any point leaves the old document as it was.
    if (Error e = writeLocked(folder, newKey, std::move(raw), false)) return e;
    const std::string old = Join(folder, oldKey);
    if (Fops().Unlink(old.c_str()) != 0) {
      Error e = Error::Errno(errno, "remove " + old);
      // Takes the new document back from disk and cache, since the old one could not be removed
      // and both would otherwise exist.
      Fops().Unlink(path.c_str());
      docs_.Remove(path);
      return e;
    }
    docs_.Remove(old);
    renameName(folder, oldKey, newKey);
    return {};
  }
  return writeLocked(folder, newKey, std::move(raw));
}

Error VellumT::DeleteDocument(const std::string& folder, std::string_view key) {
  std::unique_lock lock(mu_);
  const std::string path = Join(folder, key);
  // The caches change only after the unlink has succeeded; on failure they still describe the file
  // that is there.
  if (Fops().Unlink(path.c_str()) != 0) return Error::Errno(errno, "remove " + path);
  docs_.Remove(path);
  dropName(folder, key);
  return {};
}

// Requests are handed this plain pointer, so the store must stay alive while they are in use.
InsertT VellumT::NewInsert() { return InsertT(this); }
SelectT VellumT::NewSelect() { return SelectT(this); }
UpdateT VellumT::NewUpdate() { return UpdateT(this); }
RemoveT VellumT::NewRemove() { return RemoveT(this); }

}  // namespace vel::store
