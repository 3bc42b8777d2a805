#include "server/process/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "common/errors.h"
#include "server/testing/server_testing.h"
#include "support/scratch.h"

namespace vel::server {
namespace {

using testing::EnvVar;

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

ino_t InodeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs f in a child process and returns its exit status.
template <class F>
int InChild(F f) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(f());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLock, LockFileFollowsTmpdir) {
  struct Case {
    const char* tmpdir;
    const char* want;
  } cases[] = {
      {nullptr, "/tmp/v.qb.lock"},
      {"", "/tmp/v.qb.lock"},
      {"/srv/lk", "/srv/lk/v.qb.lock"},
      {"/srv/lk/", "/srv/lk//v.qb.lock"},  // used as it is, not cleaned
      {"rel/../x", "rel/../x/v.qb.lock"},
  };
  for (const Case& c : cases) {
    EnvVar env("TMPDIR", c.tmpdir);
    EXPECT_EQ(LockFilePath(), c.want) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

TEST(InstanceLock, SecondHolderFailsUntilRelease) {
  vel::testing::ScratchDir dir;
  const std::string path = dir.path() + "v.qb.lock";
  Result<InstanceLockT> a = GrabLock(path);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_TRUE(a->held());

  // A second open in the same process is a second open file: flock refuses it.
  Result<InstanceLockT> b = GrabLock(path);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().ErrnoValue(), EWOULDBLOCK);
  // So does another process, and the holder's file stays.
  EXPECT_EQ(InChild([&] { return GrabLock(path) ? 0 : 7; }), 7);
  EXPECT_TRUE(Exists(path));

  a->Release();
  EXPECT_FALSE(a->held());
  EXPECT_FALSE(Exists(path));
  a->Release();  // again: nothing

  EXPECT_EQ(InChild([&] { return GrabLock(path) ? 0 : 7; }), 0);
  Result<InstanceLockT> c = GrabLock(path);
  ASSERT_TRUE(c);
  c->Release();
}

TEST(InstanceLock, FileLeftByAKilledHolderIsLockedAgain) {
  vel::testing::ScratchDir dir;
  const std::string path = dir.path() + "v.qb.lock";
  // The child ends without releasing: the lock goes with it, the file stays.
  EXPECT_EQ(InChild([&] {
              Result<InstanceLockT> l = GrabLock(path);
              return l ? 0 : 7;
            }),
            0);
  ASSERT_TRUE(Exists(path));
  const ino_t left = InodeOf(path);

  Result<InstanceLockT> l = GrabLock(path);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(InodeOf(path), left);
  l->Release();
  EXPECT_FALSE(Exists(path));
}

TEST(InstanceLock, DroppedHolderKeepsTheLockForTheProcess) {
  vel::testing::ScratchDir dir;
  const std::string path = dir.path() + "v.qb.lock";
  { ASSERT_TRUE(GrabLock(path)); }
  EXPECT_TRUE(Exists(path));
  EXPECT_FALSE(GrabLock(path));
}

TEST(InstanceLock, FileDeletedUnderTheLockIsOpenedAgain) {
  vel::testing::ScratchDir dir;
  const std::string path = dir.path() + "v.qb.lock";
  // A releasing server deletes its file just after this one locked it: the
  // lock on the deleted file guards nothing, so the path is opened again.
  int calls = 0;
  Result<InstanceLockT> l = GrabLockWithHook(path, [&] {
    if (calls++ == 0) ::unlink(path.c_str());
  });
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(Exists(path));
  // The lock now guards the file at the path.
  EXPECT_FALSE(GrabLock(path));
  EXPECT_EQ(InChild([&] { return GrabLock(path) ? 0 : 7; }), 7);
  l->Release();

  // A file that never stays put gives up after a few rounds.
  Result<InstanceLockT> never = GrabLockWithHook(path, [&] { ::unlink(path.c_str()); });
  EXPECT_FALSE(never);
}

TEST(InstanceLock, ReleaseLeavesAFileThatIsNotItsOwn) {
  vel::testing::ScratchDir dir;
  const std::string path = dir.path() + "v.qb.lock";
  Result<InstanceLockT> l = GrabLock(path);
  ASSERT_TRUE(l);
  ::unlink(path.c_str());
  std::ofstream(path) << "other";
  l->Release();
  EXPECT_TRUE(Exists(path));
}

TEST(InstanceLock, InitGivesMainProcessAlreadyRunForEveryFailure) {
  vel::testing::ScratchDir dir;
  EnvVar env("TMPDIR", dir.path().c_str());  // ends in "/": a doubled separator
  Result<InstanceLockT> a = Init();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->path(), dir.path() + "/v.qb.lock");
  EXPECT_TRUE(Exists(dir.path() + "v.qb.lock"));

  Result<InstanceLockT> b = Init();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(errs::MainProcessAlreadyRun));
  EXPECT_EQ(b.error().Text(), "#19002 main process already run");
  EXPECT_EQ(InChild([] { return Init().error().Is(errs::MainProcessAlreadyRun) ? 3 : 0; }), 3);
  a->Release();

  EnvVar missing("TMPDIR", (dir.path() + "no/such").c_str());
  Result<InstanceLockT> c = Init();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(errs::MainProcessAlreadyRun));
}

TEST(InstanceLock, MainLockIsTheHeldLockWhenTheTemporaryFolderIsTheMainFolder) {
  vel::testing::ScratchDir dir;
  EnvVar env("TMPDIR", dir.path().c_str());
  Result<InstanceLockT> first = Init();
  ASSERT_TRUE(first) << first.error().Text();
  // The same file under both names: the server holding it may start.
  Result<InstanceLockT> main = InitMainLock(dir.path(), *first);
  ASSERT_TRUE(main) << main.error().Text();
  EXPECT_FALSE(main->held());
  // Another process is still kept out of that main folder.
  EXPECT_EQ(InChild([&] {
              Result<InstanceLockT> r = InitMainLock(dir.path());
              return !r && r.error().Is(errs::MainProcessAlreadyRun) ? 3 : 0;
            }),
            3);
  // A lock on another file is no excuse.
  vel::testing::ScratchDir other;
  Result<InstanceLockT> own = InitMainLock(other.path(), *first);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->held());
  own->Release();
  first->Release();
}

}  // namespace
}  // namespace vel::server
