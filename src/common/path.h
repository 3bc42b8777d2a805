#pragma once
// Lexical path helpers and the rules that keep base and backup folders out of
// system folders and keep names to one plain path component.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vel {

// Lexical clean: repeated "/" collapse to one, "." elements go, ".." removes
// the element before it (never climbing above "/"; kept at the front of a
// relative path), a trailing "/" goes; the empty path becomes ".".
// No file-system access; symlinks are not resolved.
std::string CleanPath(std::string_view p);

// True when `s` holds a NUL byte. A path with one must never reach the OS:
// the C interface would cut it at the NUL and act on another file.
bool HasNul(std::string_view s);

// First folders that base and backup paths may not use. An entry with "*"
// matches every name beginning with the text before the "*".
inline constexpr std::array<std::string_view, 13> invalidLinux{
    "dev", "cdrom", "etc", "lib*", "lost+found", "proc", "root",
    "sbin", "srv", "sys", "tmp", "usr", "var"};

// Index of the first entry of `list` matching `lex` (an entry with "*" by the
// prefix before it, others by equality), or -1.
int64_t searchInList(std::span<const std::string_view> list, std::string_view lex);

// False when the first folder of the absolute, cleaned form of `path` (a
// relative path is taken against the working folder) matches invalidLinux,
// so "//etc/x" and "/home/../etc/x" are refused like "/etc/x". Also false
// for a path holding NUL or when the working folder cannot be read.
// "/", "/home/..", "/opt/x" are valid.
bool ValidPath(std::string_view path);

// False when `name` begins with "." or holds any of / \ * ; : or NUL;
// true otherwise, also for the empty name.
bool ValidName(std::string_view name);

}  // namespace vel
