#include "global/common/helper/file_ops.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>

#include <fstream>

#include "platform/platform.h"

namespace fs = boost::filesystem;

namespace common {
namespace helper {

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

// Copies a file, a link (as a link) or a whole folder to a new path; used when a rename
// crosses file systems. Anything else (a device, a pipe) cannot be copied: false.
bool copyTree(const fs::path& from, const fs::path& to) {
    boost::system::error_code ec;
    const fs::file_status st = fs::symlink_status(from, ec);
    if (ec) return false;
    if (fs::is_symlink(st)) {
        fs::copy_symlink(from, to, ec);
        return !ec;
    }
    if (fs::is_regular_file(st)) return copyFile(from, to);
    if (!fs::is_directory(st)) return false;
    fs::create_directory(to, ec);
    if (ec) return false;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        if (!copyTree(it->path(), to / it->path().filename())) return false;
    }
    if (ec) return false;
    fs::permissions(to, st.permissions(), ec);
    return true;
}

bool validUtf8(const std::string& s) {
    std::wstring wide;
    std::string back;
    return platform::multiByteToWide(platform::kCodePageUtf8, s, wide) &&
           platform::wideToMultiByte(platform::kCodePageUtf8, wide, back) && back == s;
}

// True when path names folder or a place inside it.
bool inside(const fs::path& path, const fs::path& folder) {
    boost::system::error_code ec1, ec2;
    fs::path cp = fs::weakly_canonical(fs::absolute(path), ec1);
    fs::path cf = fs::weakly_canonical(fs::absolute(folder), ec2);
    if (ec1 || ec2) return true;  // cannot tell: refuse rather than risk the source
    auto ip = cp.begin(), iff = cf.begin();
    for (; ip != cp.end() && iff != cf.end(); ++ip, ++iff) {
        if (*ip != *iff) return false;
    }
    return iff == cf.end();
}

// "dir/" names what "dir" names; the root stays "/".
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// A rename to another file system, done as one rename would do it on a single one: the
// same refusals (a file onto a folder, a folder onto a file or a folder that is not empty,
// a folder into itself), and a failure leaves both paths as they were. The copy is made
// under a temporary name beside the target and renamed into place only once it is whole.
void renameAcross(const fs::path& from, const fs::path& to) {
    boost::system::error_code ec;
    const fs::file_status fromSt = fs::symlink_status(from, ec);
    if (ec || !fs::exists(fromSt)) return;
    const bool fromDir = fs::is_directory(fromSt);
    boost::system::error_code toEc;  // set for a missing target, which is no refusal
    const fs::file_status toSt = fs::symlink_status(to, toEc);
    if (toSt.type() == fs::status_error) return;
    if (fs::exists(toSt)) {
        if (fromDir != fs::is_directory(toSt)) return;
        if (fromDir && (!fs::is_empty(to, ec) || ec)) return;
    }
    if (fromDir && inside(to, from)) return;

    boost::system::error_code nameEc;
    const fs::path name = fs::unique_path("." + to.filename().string() + ".%%%%%%%%.moving", nameEc);
    if (nameEc) return;
    const fs::path tmp = to.parent_path() / name;
    if (!copyTree(from, tmp)) {
        fs::remove_all(tmp, ec);  // only what this call made
        return;
    }
    fs::rename(tmp, to, ec);
    if (ec) {
        fs::remove_all(tmp, ec);
        return;
    }
    fs::remove_all(from, ec);
}

}  // namespace

void file_ops::toForwardSlashes(std::string& text) { boost::replace_all(text, "\\", "/"); }

void file_ops::renamefile(const std::string& from, const std::string& to) {
    try {
        boost::system::error_code ec;
        fs::rename(from, to, ec);
        if (ec == boost::system::errc::cross_device_link) {
            renameAcross(withoutTrailingSlashes(from), withoutTrailingSlashes(to));
        }
    } catch (...) {
    }
}

void file_ops::deletefile(const std::string& path) {
    try {
        boost::system::error_code ec;
        fs::remove(path, ec);
    } catch (...) {
    }
}

void file_ops::renamefileUtf8(const std::string& from, const std::string& to) {
    // Paths are UTF-8 bytes here already; a text that is not valid UTF-8 is not renamed.
    if (!validUtf8(from) || !validUtf8(to)) return;
    renamefile(from, to);
}

bool file_ops::movefile(const std::string& file, const std::string& folder) {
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

bool file_ops::movedir(const std::string& fromArg, const std::string& to) {
    try {
        // The walk lists "dir/x" under "dir/" too; replacing "dir/" would glue names on.
        const std::string from = withoutTrailingSlashes(fromArg);
        boost::system::error_code ec;
        if (!fs::is_directory(from, ec)) return false;
        // Copying a folder into itself (or onto itself) and then removing it loses it.
        if (inside(to, from)) return false;
        bool success = true;
        fs::recursive_directory_iterator it(from, ec), end;
        if (ec) return false;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            if (fs::is_directory(it->status())) continue;
            std::string text = it->path().string();
            toForwardSlashes(text);
            std::string target = boost::replace_first_copy(text, from, to);
            // A target inside the source (a move into an ancestor whose name repeats below)
            // would overwrite a file not yet copied.
            if (target == text || inside(target, from)) {
                success = false;
                continue;
            }
            fs::path parent = fs::path(target).parent_path();
            boost::system::error_code ec2;
            if (!parent.empty() && !fs::exists(parent, ec2)) fs::create_directories(parent, ec2);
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

int64_t file_ops::getfilesize64(const std::string& path) {
    boost::system::error_code ec;
    boost::uintmax_t size = fs::file_size(path, ec);
    if (ec) return -1;
    return static_cast<int64_t>(size);
}

}  // namespace helper
}  // namespace common
