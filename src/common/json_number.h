#pragma once
// The JSON writer's form of a finite number (json_writer.h), for code that
// lays out a record's text itself and must match the writer byte for byte.

#include <cstddef>
#include <string>

namespace vel {

// Room WriteJsonNumber may take.
inline constexpr size_t kMaxJsonNumberBytes = 48;

// v finite; the float overload writes float32 digits.
void AppendJsonNumber(std::string& out, double v);
void AppendJsonNumber(std::string& out, float v);
// The same text into p (kMaxJsonNumberBytes of room); the end of it.
char* WriteJsonNumber(char* p, double v);
char* WriteJsonNumber(char* p, float v);

}  // namespace vel
