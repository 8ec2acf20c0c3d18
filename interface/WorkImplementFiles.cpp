// The facade's file operations: the exports' and the Parts' names for the helper library's
// file_ops, which does the work (and which the engine calls directly).
#include <climits>

#include "global/common/helper/file_ops.h"
#include "interface/WorkImplement.h"

using common::helper::file_ops;

void toForwardSlashes(std::string& text) { file_ops::toForwardSlashes(text); }

void WorkImplement::renamefile(const std::string& from, const std::string& to) { file_ops::renamefile(from, to); }

void WorkImplement::deletefile(const std::string& path) { file_ops::deletefile(path); }

void WorkImplement::renamefileUtf8(const std::string& from, const std::string& to) {
    file_ops::renamefileUtf8(from, to);
}

bool WorkImplement::movefile(const std::string& file, const std::string& folder) {
    return file_ops::movefile(file, folder);
}

bool WorkImplement::movedir(const std::string& from, const std::string& to) { return file_ops::movedir(from, to); }

int WorkImplement::getfilesize(const char* path) {
    int64_t size = file_ops::getfilesize64(path ? path : "");
    if (size < 0 || size > INT_MAX) return 0;
    return static_cast<int>(size);
}

int64_t WorkImplement::getfilesize64(const std::string& path) { return file_ops::getfilesize64(path); }
