#include "common/cpu_limit.h"

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace vel {
namespace {

// The processors allowed when the limit was first set: later limits choose
// from these, so a limit can also be raised again.
const cpu_set_t& InitialSet() {
  static const cpu_set_t set = [] {
    cpu_set_t s;
    CPU_ZERO(&s);
    if (sched_getaffinity(0, sizeof s, &s) != 0)
      for (int i = 0; i < CPU_SETSIZE && i < 1024; ++i) CPU_SET(i, &s);
    return s;
  }();
  return set;
}

}  // namespace

int SetProcessorLimit(int n) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const cpu_set_t& all = InitialSet();
  if (n < 1) return CPU_COUNT(&all);
  cpu_set_t want;
  CPU_ZERO(&want);
  int chosen = 0;
  for (int i = 0; i < CPU_SETSIZE && chosen < n; ++i)
    if (CPU_ISSET(i, &all)) {
      CPU_SET(i, &want);
      ++chosen;
    }
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      if (tid > 0) sched_setaffinity(tid, sizeof want, &want);
    }
    closedir(d);
  } else {
    sched_setaffinity(0, sizeof want, &want);
  }
  return chosen;
}

}  // namespace vel
