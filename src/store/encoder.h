#pragma once
// The two document encoders of the store. Both are stateless and thread safe.
//   Json  records under their JSON keys in declaration order, maps in key
//         order; read back, every number is an f64, objects are maps and
//         arrays lists.
//   Msg   MessagePack; records under their db keys; MarshalIndent gives the
//         same bytes as Marshal; read back, integers keep their width.
// A document that decodes to anything but a map is refused ("document is not
// a map"), so every decoded document is a map.

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/value.h"
#include "store/record.h"

namespace vel::store {

class EncoderT {
 public:
  virtual ~EncoderT() = default;
  virtual Result<std::string> Marshal(const DocRef& d) const = 0;
  // Only an empty prefix and an indent of blanks are supported by the JSON
  // encoder; the store always passes "" and two blanks.
  virtual Result<std::string> MarshalIndent(const DocRef& d, std::string_view prefix,
                                            std::string_view indent) const = 0;
  virtual Result<ValueMap> Unmarshal(std::string_view bytes) const = 0;
};

extern const EncoderT& Json;
extern const EncoderT& Msg;

}  // namespace vel::store
