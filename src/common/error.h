#pragma once
// The error handle used across every module. Errors are values: an operation
// returns an `Error` (empty on success) or a `Result<T>`; nothing throws across
// a module boundary.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vel {

// One value of a fixed error table (the server's table, or the configuration
// store's own family). Instances are constants with static storage; they are
// recognised by address, never copied into a handle.
struct PrjError {
  int64_t Code;
  std::string_view Context;  // empty in every table value
  std::string_view Message;
  // "#<code> <message>", or "<context>: #<code> <message>".
  std::string Text() const;
};

// A plain error with identity: the text alone, compared by address
// (end of file, "context deadline exceeded", the converter's type error...).
struct Sentinel {
  std::string_view Message;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  Error(const PrjError& e) : kind_(Kind::Prj), static_(&e) {}  // NOLINT: implicit by design
  Error(const Sentinel& s) : kind_(Kind::Sentinel), static_(&s) {}  // NOLINT

  // A plain error carrying its own text.
  static Error Text(std::string text);
  // An operating-system failure: text "<context>: <strerror>" (or the
  // strerror text alone when context is empty); ErrnoValue() gives errnum.
  static Error Errno(int errnum, std::string_view context = {});
  // "<context>: <inner text>"; Is() and the accessors see through it.
  static Error Wrap(std::string_view context, Error inner);
  // Several errors as one; text is the texts joined by "\n". Empty errors are
  // dropped; joining nothing gives no error.
  static Error Join(std::vector<Error> errs);

  explicit operator bool() const { return kind_ != Kind::None; }
  bool ok() const { return kind_ == Kind::None; }

  std::string Text() const;

  // Identity tests, searching wrapped and joined errors.
  bool Is(const PrjError& e) const;
  bool Is(const Sentinel& s) const;
  // The first table value inside this error, or nullptr.
  const PrjError* Prj() const;
  // The errno of the first OS failure inside, or 0.
  int ErrnoValue() const;

  // Exact identity of the handle itself (same static value, or same node).
  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.static_ == b.static_ && a.dyn_ == b.dyn_;
  }

 private:
  struct Node {
    std::string text;
    int errnum = 0;
    std::vector<Error> inner;  // wrapped (one) or joined (many)
    bool joined = false;
  };
  enum class Kind : uint8_t { None, Prj, Sentinel, Dynamic };

  template <class F>
  bool Any(F&& f) const;

  Kind kind_ = Kind::None;
  const void* static_ = nullptr;
  std::shared_ptr<const Node> dyn_;
};

// Drops an error on purpose: `why` says why nothing is lost (the one way
// to drop an Error; everything else handles or logs it).
inline void IgnoreError(const Error& e, std::string_view why) {
  (void)e;
  (void)why;
}

// Either a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::move(v)) {}       // NOLINT: implicit by design
  Result(Error e) : e_(std::move(e)) {}   // NOLINT
  Result(const PrjError& e) : e_(e) {}    // NOLINT
  Result(const Sentinel& e) : e_(e) {}    // NOLINT

  bool ok() const { return v_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return e_; }

  T& value() & { return *v_; }
  const T& value() const& { return *v_; }
  T&& value() && { return std::move(*v_); }
  T* operator->() { return &*v_; }
  const T* operator->() const { return &*v_; }
  T& operator*() & { return *v_; }
  const T& operator*() const& { return *v_; }

 private:
  std::optional<T> v_;
  Error e_;
};

// Shared sentinels.
inline constexpr Sentinel ErrEOF{"EOF"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};
inline constexpr Sentinel ErrCanceled{"context canceled"};

}  // namespace vel
