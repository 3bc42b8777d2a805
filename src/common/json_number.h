#pragma once
// The JSON writer's form of a finite number (json_writer.h), for code that
// lays out a record's text itself and must match the writer byte for byte.

#include <string>

namespace vel {

// v finite; the float overload writes float32 digits.
void AppendJsonNumber(std::string& out, double v);
void AppendJsonNumber(std::string& out, float v);

}  // namespace vel
