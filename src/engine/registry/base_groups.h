#pragma once
// The tag groups of a base as the registry of bases handles them: they live in
// the configuration store, in the collection "grp/<base>" (one document per
// group) and "grp/<base>/.<group id>" (the group's references), and follow
// their base when it is removed or renamed.

#include <string>
#include <string_view>

#include "common/error.h"

namespace vel::store {
class VellumT;
}

namespace vel::engine {

// "grp/" + base.
std::string GroupCollection(std::string_view base);

// Removes the base's groups and references. A base without groups is no
// error. IncorrectBaseName for a name that is empty or not one plain path
// component, so that no other collection can be reached.
Error RemoveTagGroups(store::VellumT& db, std::string_view base);

// Copies every group of base `from`, with its references, to base `to`, each
// document under its own key and with a "baseName" equal to `from` set to
// `to`. Whatever `to` held before is dropped first (the groups of an earlier
// base of that name, which must not come back to life). `from` is left as it
// is; the caller removes it once the rename is final. On failure the copy is
// removed again and the error returned: the store's, or IncorrectBaseName as
// for RemoveTagGroups. References of a group whose document is gone are not
// copied. Takes no lock of its own: the registry holds its lock.
Error CopyTagGroups(store::VellumT& db, std::string_view from, std::string_view to);

}  // namespace vel::engine
