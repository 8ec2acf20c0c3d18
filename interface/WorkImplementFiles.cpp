// The facade's file operations. They hold no lock, keep no state and never throw.
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>

#include <climits>
#include <fstream>

#include "interface/WorkImplement.h"
#include "platform/platform.h"

namespace fs = boost::filesystem;

namespace {

// Copies one file's bytes, replacing the target. Boost 1.74's copy_file fails with EXDEV
// between file systems on this kernel, so the copy is done through streams.
bool copyFile(const fs::path& from, const fs::path& to) {
    boost::system::error_code ec;
    if (!fs::is_regular_file(from, ec)) return false;
    std::ifstream in(from.string(), std::ios::binary);
    if (!in) return false;
    std::ofstream out(to.string(), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    char buf[1 << 16];
    while (in) {
        in.read(buf, sizeof buf);
        std::streamsize n = in.gcount();
        if (n > 0 && !out.write(buf, n)) return false;
    }
    if (in.bad()) return false;
    out.close();
    if (!out) return false;
    fs::permissions(to, fs::status(from, ec).permissions(), ec);
    return true;
}

// Copies a file or a whole folder; used when a rename crosses file systems.
bool copyTree(const fs::path& from, const fs::path& to) {
    boost::system::error_code ec;
    if (!fs::is_directory(from, ec)) {
        return copyFile(from, to);
    }
    fs::create_directories(to, ec);
    if (ec) return false;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        if (!copyTree(it->path(), to / it->path().filename())) return false;
    }
    return !ec;
}

bool validUtf8(const std::string& s) {
    std::wstring wide;
    std::string back;
    return platform::multiByteToWide(platform::kCodePageUtf8, s, wide) &&
           platform::wideToMultiByte(platform::kCodePageUtf8, wide, back) && back == s;
}

// True when a and b name the same place or one lies inside the other.
bool nested(const fs::path& a, const fs::path& b) {
    boost::system::error_code ec1, ec2;
    fs::path ca = fs::weakly_canonical(fs::absolute(a), ec1);
    fs::path cb = fs::weakly_canonical(fs::absolute(b), ec2);
    if (ec1 || ec2) return true;  // cannot tell: refuse rather than risk the source
    auto ia = ca.begin(), ib = cb.begin();
    for (; ia != ca.end() && ib != cb.end(); ++ia, ++ib) {
        if (*ia != *ib) return false;
    }
    return true;
}

}  // namespace

void toForwardSlashes(std::string& text) { boost::replace_all(text, "\\", "/"); }

void WorkImplement::renamefile(const std::string& from, const std::string& to) {
    try {
        boost::system::error_code ec;
        fs::rename(from, to, ec);
        if (ec == boost::system::errc::cross_device_link) {
            // Another file system: copy, then remove the source only once the copy is whole.
            if (copyTree(from, to)) {
                fs::remove_all(from, ec);
            } else {
                fs::remove_all(to, ec);
            }
        }
    } catch (...) {
    }
}

void WorkImplement::deletefile(const std::string& path) {
    try {
        boost::system::error_code ec;
        fs::remove(path, ec);
    } catch (...) {
    }
}

void WorkImplement::renamefileUtf8(const std::string& from, const std::string& to) {
    // Paths are UTF-8 bytes here already; a text that is not valid UTF-8 is not renamed.
    if (!validUtf8(from) || !validUtf8(to)) return;
    renamefile(from, to);
}

bool WorkImplement::movefile(const std::string& file, const std::string& folder) {
    try {
        size_t pos = file.rfind('/');
        char sep = '/';
        if (pos == std::string::npos) {
            pos = file.rfind('\\');
            sep = '\\';
        }
        if (pos == std::string::npos) return false;
        const std::string target = folder + sep + file.substr(pos + 1);
        boost::system::error_code ec;
        // A move into the file's own folder would copy it onto itself and then delete it.
        if (fs::exists(target, ec) && fs::equivalent(file, target, ec)) return false;
        if (!copyFile(file, target)) return false;
        fs::remove(file, ec);
        return true;
    } catch (...) {
        return false;
    }
}

bool WorkImplement::movedir(const std::string& from, const std::string& to) {
    try {
        boost::system::error_code ec;
        if (!fs::is_directory(from, ec)) return false;
        // Copying a folder into itself (or onto itself) and then removing it loses it.
        if (nested(from, to)) return false;
        bool success = true;
        fs::recursive_directory_iterator it(from, ec), end;
        if (ec) return false;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            if (fs::is_directory(it->status())) continue;
            std::string text = it->path().string();
            toForwardSlashes(text);
            std::string target = boost::replace_first_copy(text, from, to);
            fs::path parent = fs::path(target).parent_path();
            boost::system::error_code ec2;
            if (!parent.empty() && !fs::exists(parent, ec2)) fs::create_directories(parent, ec2);
            if (target == text) {
                success = false;
                continue;
            }
            if (!copyFile(it->path(), target)) success = false;
        }
        // A walk cut short may have left files uncopied: keep the source then.
        if (ec) success = false;
        if (success) fs::remove_all(from, ec);
        return success;
    } catch (...) {
        return false;
    }
}

int WorkImplement::getfilesize(const char* path) {
    int64_t size = getfilesize64(path ? path : "");
    if (size < 0 || size > INT_MAX) return 0;
    return static_cast<int>(size);
}

int64_t WorkImplement::getfilesize64(const std::string& path) {
    boost::system::error_code ec;
    boost::uintmax_t size = fs::file_size(path, ec);
    if (ec) return -1;
    return static_cast<int64_t>(size);
}
