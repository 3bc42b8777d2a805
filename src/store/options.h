#pragma once
// The store's option table: defaults, per-collection options and hooks.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/value.h"
#include "store/encoder.h"
#include "store/record.h"

namespace vel::store {

class VellumT;

// Options of one collection.
struct OptionsInstT {
  bool Encryption = false;  // documents sealed with AES-GCM under SecureKey
  std::string SecureKey;    // raw key bytes: 16, 24 or 32 select AES-128/192/256
  std::string PK;           // primary-key field; its value names the file
  std::string Tag;          // a label, carried along
  const EncoderT* Encoder = nullptr;  // nullptr: not set (JSON is used)
  bool Ident = false;       // write indented (only JSON indents)

  const EncoderT& encoder() const { return Encoder ? *Encoder : Json; }
};

// What a hook decides about a document it does not refuse (a refusal is
// the hook's error, which ends the request with it).
struct TriggerResult {
  bool cancel = false;                 // end the request at once, with no error
  std::optional<ValueMap> replacement; // the document to use in place of the given one
};

// A hook run by the requests. Called with no store lock held, so it may use
// the store itself; it must be thread safe when requests run in parallel.
class TriggerT {
 public:
  virtual ~TriggerT() = default;
  virtual Result<TriggerResult> F(VellumT& store, std::string_view collection, const DocRef& doc,
                                  const OptionsInstT& opts) = 0;
};

using TriggerTable = std::map<std::string, std::shared_ptr<TriggerT>, std::less<>>;

struct OptionsT {
  OptionsInstT Opt;  // the defaults
  // Pattern -> options: a collection path counted from the root ("tasks",
  // "grp") or "*/" and one component (that component at any depth).
  std::map<std::string, OptionsInstT, std::less<>> Direct;
  TriggerTable TriggerInsert, TriggerUpdate, TriggerRemove;

  // The options of a collection path as the caller gave it. Components are
  // walked in order (a leading "/" gives an empty first component, so "/tasks"
  // does not take the entry "tasks"); each looks up Direct[prefix + c], else
  // Direct["*/" + c]. A hit overrides PK, Tag and SecureKey when not empty,
  // Encryption always, Encoder when set; Ident always comes from Opt. Later
  // components win.
  OptionsInstT CalcOption(std::string_view collection) const;
};

}  // namespace vel::store
