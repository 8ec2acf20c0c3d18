// The file operations every subsystem uses (the facade's file exports forward here): rename,
// delete, move, folder move and size. They hold no lock, keep no state, never throw and
// report only as stated; any thread may call them at once. Paths are UTF-8 bytes.
#pragma once

#include <cstdint>
#include <string>

namespace common {
namespace helper {

class file_ops {
public:
    // Renames or moves a file or folder, replacing a file at to; across file systems it
    // copies and removes, and a failure leaves both paths as they were. Reports nothing.
    static void renamefile(const std::string& from, const std::string& to);
    // Removes a file, or a folder when it is empty; a missing path is no error.
    static void deletefile(const std::string& path);
    // As renamefile, for texts that must be valid UTF-8: otherwise nothing is renamed.
    static void renamefileUtf8(const std::string& from, const std::string& to);
    // Copies file into folder (under its own name) and removes it; true when copied.
    static bool movefile(const std::string& file, const std::string& folder);
    // Copies every file below from to the same place below to, then removes from; true
    // when every file was copied and the source removed.
    static bool movedir(const std::string& from, const std::string& to);
    // The full size, or -1 when the file cannot be queried.
    static int64_t getfilesize64(const std::string& path);
    // Replaces every '\' by '/'.
    static void toForwardSlashes(std::string& text);
};

}  // namespace helper
}  // namespace common
