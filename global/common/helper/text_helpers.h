// Small shared helpers: ASCII case-insensitive equality, MD5 names, file test, list split.
// Reentrant; no shared state.
#pragma once

#include <string>
#include <vector>

// Bytes that islower() counts as lower-case compare as their upper-case form; others as-is.
bool iequals(const std::string& a, const std::string& b);
// Lower-case hex MD5 of text, followed by suffix (temporary file names).
std::string md5hex(const std::string& text, const std::string& suffix);
// True when path names an existing entry that is not a directory. Never throws.
bool fileExists(const std::string& path);

// What splitList does with the empty parts of a separated list.
enum class EmptyParts {
    Keep,          // every separator splits: "a;;b" -> a, "", b; ";" -> "", ""
    CollapseRuns,  // a run of separators splits once: "a;;b" -> a, b; ";" -> "", ""
    Drop,          // no empty part: "a;;b" -> a, b; ";" -> none
};
// The parts of text between separators; "" is one empty part (none with Drop).
std::vector<std::string> splitList(const std::string& text, char separator, EmptyParts rule);
