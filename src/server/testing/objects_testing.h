#pragma once
// Test fixture of the tasks, runs and schedules: the tag groups' fixture
// and the runs' environment over it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/value.h"
#include "engine/backup/backup_paths.h"
#include "server/jobs/task_item.h"
#include "server/testing/groups_testing.h"
#include "server/testing/server_testing.h"

namespace vel::server::testing {

// The tag groups' fixture with the runs' environment over its registry.
class ObjectsTest : public GroupsTestBase {
 protected:
  // The runs' environment over this registry and hub, at the given clock,
  // with a short wait of paused workers.
  std::shared_ptr<RunEnvT> RunEnv(std::function<int64_t()> nowMs) {
    auto env = std::make_shared<RunEnvT>();
    env->bases = reg_.get();
    env->hub = &hub_;
    env->nowMs = std::move(nowMs);
    env->worker.pauseWait = std::chrono::milliseconds(20);
    return env;
  }
};

// Holds the backup runs of an environment before they write anything while
// closed (open at first), so that a test hands a run its commands before
// the run reads a row, whatever the machine's load.
class RunGate {
 public:
  void Hold(RunEnvT& env) {
    env.worker.clock = [s = s_] {
      std::unique_lock lk(s->mu);
      ++s->waiting;
      s->cv.notify_all();
      s->cv.wait(lk, [&] { return s->open; });
      --s->waiting;
      return engine::LocalNameTime();
    };
  }
  void Close() {
    std::lock_guard lk(s_->mu);
    s_->open = false;
  }
  void Open() {
    std::lock_guard lk(s_->mu);
    s_->open = true;
    s_->cv.notify_all();
  }
  // Waits until a run is held.
  void WaitHeld() {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->waiting > 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    int waiting = 0;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Bytes of the legacy task and schedule files, written field by field.
class LegacyBytes {
 public:
  LegacyBytes& Int(int64_t v) {
    for (int i = 7; i >= 0; --i) b_.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
    return *this;
  }
  LegacyBytes& Text(const std::string& t) {
    Len(static_cast<uint32_t>(t.size()));
    b_ += t;
    return *this;
  }
  LegacyBytes& Byte(uint8_t v) {
    b_.push_back(static_cast<char>(v));
    return *this;
  }
  // A map of text, integer and float values: count, then key, tag, value.
  LegacyBytes& Map(const std::vector<std::pair<std::string, Value>>& m) {
    Int(static_cast<int64_t>(m.size()));
    for (const auto& [k, v] : m) {
      Text(k);
      if (const auto* t = v.If<std::string>()) {
        Int(0).Text(*t);
      } else if (const auto* i = v.If<int64_t>()) {
        Int(1).Int(*i);
      } else if (const auto* d = v.If<double>()) {
        uint64_t bits;
        std::memcpy(&bits, d, 8);
        Int(2).Int(static_cast<int64_t>(bits));
      }
    }
    return *this;
  }
  // The frame: an ignored byte, the payload's length, the payload.
  std::string Frame() const {
    LegacyBytes f;
    f.Byte(0x2a).Len(static_cast<uint32_t>(b_.size()));
    return f.b_ + b_;
  }
  const std::string& Payload() const { return b_; }

 private:
  LegacyBytes& Len(uint32_t n) {
    for (int i = 3; i >= 0; --i) b_.push_back(static_cast<char>(n >> (8 * i)));
    return *this;
  }
  std::string b_;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace vel::server::testing
