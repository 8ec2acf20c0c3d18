// Small shared helpers: ASCII case-insensitive equality, MD5 names, file test.
// Reentrant; no shared state.
#pragma once

#include <string>

// Bytes that islower() counts as lower-case compare as their upper-case form; others as-is.
bool iequals(const std::string& a, const std::string& b);
// Lower-case hex MD5 of text, followed by suffix (temporary file names).
std::string md5hex(const std::string& text, const std::string& suffix);
// True when path names an existing entry that is not a directory. Never throws.
bool fileExists(const std::string& path);
