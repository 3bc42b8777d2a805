/*
 * Gives each store error its single instance; the header's extern declarations are needed, since a
 * const object here would otherwise be file-local.
 */
#include "store/store_errors.h"

namespace vel::store {

const PrjError IncorrectBaseName{10000, {}, "incorrect base name"};
const PrjError IncorrectBaseNotOpened{10001, {}, "project not opened"};
const PrjError FolderNotFound{20000, {}, "folder not found"};
const PrjError SelectIsClosed{30000, {}, "select is closed"};
const PrjError UpdateIsClosed{40000, {}, "update is closed"};
const PrjError FieldsNotFound{60000, {}, "fields not found"};

}  // namespace vel::store
