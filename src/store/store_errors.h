#pragma once
// The configuration store's own error values. They have the text form of the
// server's table ("#<code> <message>") but are distinct instances: code 10001
// here is "project not opened", not a base error. Recognised by identity.

#include "common/error.h"

namespace vel::store {

extern const PrjError IncorrectBaseName;       // 10000: Open of an empty path or one ending in "/"
extern const PrjError IncorrectBaseNotOpened;  // 10001: insert, update or remove without a store
extern const PrjError FolderNotFound;          // 20000: joined with the file system's error
extern const PrjError SelectIsClosed;          // 30000: select without a store
extern const PrjError UpdateIsClosed;          // 40000: never returned
extern const PrjError FieldsNotFound;          // 60000: a removed field path runs through a non-map

}  // namespace vel::store
