#pragma once
// Reading the literal forms of the condition language: numbers and lists.

#include <string_view>

#include "common/error.h"
#include "store/condition_expr.h"

namespace vel::store {

// A decimal number ([-]digits[.digits][e[+-]digits]) as the nearest double,
// independent of the locale. A magnitude too small for a double reads as
// zero; false for a malformed text or one beyond the double range.
bool ReadNumber(std::string_view text, double& out);

// The contents of a list literal (the text between "[" and "]") read as a
// JSON array: all numbers give a SliceNumberLiteral, all texts (escapes
// decoded) a SliceStringLiteral. Errors: "Empty Slice not castable" for an
// empty list or text that is no JSON array; "Slice of unknow type <element>
// <type>" when the first element is of another kind (type: bool, null,
// object or array; element as written); "Slice of mixed types: element <i>
// is <type>, want <type>" (i from 0; type float64 or string, or as above).
Result<ExprPtr> ReadListLiteral(std::string_view contents);

}  // namespace vel::store
