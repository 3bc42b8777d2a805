#pragma once
// The error ring of a session (StackT): the rows the cached-write worker
// could not store, kept until the client reads them with code 35. It holds
// the newest 1000 entries; an entry beyond that drops the oldest.
//
// Thread safe: the worker adds entries while the connection's task takes
// them; every member takes the ring's own lock. The 1000 slots are made on
// the first Add, so idle connections and sessions carry none.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"

namespace vel::tcp {

struct ErrorInfoT {
  int64_t Number = 0;  // the table error's code, 0 for any other failure
  std::string Name;    // the failure's text ("#code message" for a table error)
  bool operator==(const ErrorInfoT&) const = default;
};

class StackT {
 public:
  static constexpr int kFullSize = 1000;

  StackT() = default;
  StackT(const StackT&) = delete;
  StackT& operator=(const StackT&) = delete;

  void Add(int64_t number, std::string name);
  // The failure as an entry: its table code (0 for other failures), its text.
  void Add(const Error& e);
  // Every entry held, oldest first; the ring is empty afterwards.
  std::vector<ErrorInfoT> Get();
  int Size() const;

 private:
  mutable std::mutex mu_;
  int currentSize_ = 0;
  int cursor_ = 0;
  int startPosition_ = 0;
  std::vector<ErrorInfoT> stack_;
};

}  // namespace vel::tcp
