/*
 * Builds error handles and searches them. Table values and sentinels are held by address, while
 * texts, OS failures, wraps and joins live in shared nodes that form a tree. Text() renders that
 * tree, and the identity tests and accessors walk it through Any().
 */
#include "common/error.h"

#include <cstring>

namespace vel {

std::string PrjError::Text() const {
  std::string s;
  if (!Context.empty()) {
    s.append(Context);
    s.append(": ");
  }
  s.push_back('#');
  s.append(std::to_string(Code));
  s.push_back(' ');
  s.append(Message);
  return s;
}

Error Error::Text(std::string text) {
  Error e;
  e.kind_ = Kind::Dynamic;
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  e.dyn_ = std::move(n);
  return e;
}

Error Error::Errno(int errnum, std::string_view context) {
  char buf[256];
  // This is the GNU strerror_r, which may return a static string and leave buf untouched, so only
  // the returned pointer is used.
  const char* msg = ::strerror_r(errnum, buf, sizeof buf);
  std::string text;
  if (!context.empty()) {
    text.append(context);
    text.append(": ");
  }
  text.append(msg);
  Error e = Text(std::move(text));
  // The cast is valid because Text() created the node as non-const, and no other handle shares it
  // yet.
  const_cast<Node*>(e.dyn_.get())->errnum = errnum;
  return e;
}

Error Error::Wrap(std::string_view context, Error inner) {
  // Wrapping success stays success, so a result can be wrapped without testing it first.
  if (!inner) return inner;
  Error e;
  e.kind_ = Kind::Dynamic;
  auto n = std::make_shared<Node>();
  n->text = std::string(context);
  n->inner.push_back(std::move(inner));
  e.dyn_ = std::move(n);
  return e;
}

Error Error::Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& x : errs)
    if (x) kept.push_back(std::move(x));
  if (kept.empty()) return {};
  Error e;
  e.kind_ = Kind::Dynamic;
  auto n = std::make_shared<Node>();
  n->joined = true;
  n->inner = std::move(kept);
  e.dyn_ = std::move(n);
  return e;
}

std::string Error::Text() const {
  switch (kind_) {
    case Kind::None:
      return {};
    case Kind::Prj:
      return static_cast<const PrjError*>(static_)->Text();
    case Kind::Sentinel:
      return std::string(static_cast<const Sentinel*>(static_)->Message);
    case Kind::Dynamic:
      break;
  }
  const Node& n = *dyn_;
  if (n.joined) {
    std::string s;
    for (size_t i = 0; i < n.inner.size(); ++i) {
      if (i) s.push_back('\n');
      s += n.inner[i].Text();
    }
    return s;
  }
  // A node without inner errors came from Text() or Errno(); one with an inner error came from
  // Wrap(), and an empty context then adds no ": ".
  if (n.inner.empty()) return n.text;
  return n.text.empty() ? n.inner[0].Text() : n.text + ": " + n.inner[0].Text();
}

// Visits the handle itself, then its inner errors depth first and in order, and stops at the first
// match. That order is what makes Prj() and ErrnoValue() return the first hit.
template <class F>
bool Error::Any(F&& f) const {
  if (f(*this)) return true;
  if (kind_ == Kind::Dynamic)
    for (const auto& x : dyn_->inner)
      if (x.Any(f)) return true;
  return false;
}

bool Error::Is(const PrjError& e) const {
  return Any([&](const Error& x) { return x.kind_ == Kind::Prj && x.static_ == &e; });
}

bool Error::Is(const Sentinel& s) const {
  return Any([&](const Error& x) { return x.kind_ == Kind::Sentinel && x.static_ == &s; });
}

const PrjError* Error::Prj() const {
  const PrjError* found = nullptr;
  Any([&](const Error& x) {
    if (x.kind_ != Kind::Prj) return false;
    found = static_cast<const PrjError*>(x.static_);
    return true;
  });
  return found;
}

int Error::ErrnoValue() const {
  int v = 0;
  Any([&](const Error& x) {
    // A zero errnum marks a node that is not an OS failure, so the search goes on into its inner
    // errors.
    if (x.kind_ != Kind::Dynamic || x.dyn_->errnum == 0) return false;
    v = x.dyn_->errnum;
    return true;
  });
  return v;
}

}  // namespace vel
