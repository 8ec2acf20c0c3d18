// YoutubeDlUpdateTask::unzip: every entry of a zip archive into a folder, over libzip.
// Reports a listing to standard output, its failures to standard error, one debug line.
#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "extractor/YoutubeDlUpdateTask.h"
#include "global/common/helper/code_conv.h"
#include "global/common/helper/debug_log.h"

namespace {

const unsigned kAnsi = 0;
const unsigned kUtf8 = 65001;

std::vector<std::string> nameParts(const std::string& name) {
    std::vector<std::string> parts(1);
    for (char c : name) {
        if (c == '/' || c == '\\')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// A name that stays inside the destination: not empty, not absolute, no drive, no "..".
// Both slashes count here, so that a name means the same on every platform.
bool safeName(const std::string& name, const std::string& onlyUnder) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return false;
    for (const std::string& part : nameParts(name))
        if (part == "..") return false;
    return name.compare(0, onlyUnder.size(), onlyUnder) == 0;
}

// True when a folder or the file that destDir + name walks through is a symbolic link
// already present: writing there would land wherever the link points.
bool throughLink(const std::string& destDir, const std::string& name) {
    std::string path = destDir;
    for (const std::string& part : nameParts(name)) {
        if (part.empty()) continue;
        if (!path.empty() && path.back() != '/') path += '/';
        path += part;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    }
    return false;
}

// Checks every listed entry before anything is written: names, and the total size.
bool acceptable(zip_t* za, const std::string& onlyUnder, uint64_t maxBytes, std::string& why) {
    uint64_t total = 0;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t sb;
        if (zip_stat_index(za, zip_uint64_t(i), 0, &sb) != 0) continue;  // skipped later too
        std::string name = sb.name ? sb.name : "";
        if (!safeName(name, onlyUnder)) {
            why = "entry refused: " + name;
            return false;
        }
        if (sb.size > maxBytes - total) {
            why = "archive larger than the cap, at entry " + name;
            return false;
        }
        total += sb.size;
    }
    return true;
}

// Creates a new file in target's folder, under a hidden name of its own (short, so that an
// entry's name of any allowed length still fits), for the entry to be written into before it
// takes target's name. -1 when none can be made.
int createTemporary(const std::string& target, std::string& temporary) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    for (int attempt = 0; attempt < 16; ++attempt) {
        boost::system::error_code ec;
        const boost::filesystem::path name = boost::filesystem::unique_path(".unzip-%%%%%%%%.part", ec);
        if (ec) return -1;
        temporary = folder + name.string();
        // O_EXCL with O_NOFOLLOW: nothing that stands there, a link included, is written through.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void fail(zip_t* za, zip_file_t* zf, FILE* out) {
    std::fprintf(stderr, "boese, boese\n");
    if (out) std::fclose(out);
    if (zf) zip_fclose(zf);
    zip_discard(za);
}

}  // namespace

bool YoutubeDlUpdateTask::unzip(const std::string& zipPath, const std::string& destDir) {
    return unzip(zipPath, destDir, "", kNoSizeLimit);
}

bool YoutubeDlUpdateTask::unzip(const std::string& zipPath, const std::string& destDir,
                                const std::string& onlyUnder, uint64_t maxUnpackedBytes) {
    const std::string utf8 = common::helper::code_conv::convert(zipPath, kAnsi, kUtf8);
    debugLogf("upzip file %s", utf8);

    int err = 0;
    zip_t* za = zip_open(utf8.c_str(), 0, &err);
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        char text[100];
        std::snprintf(text, sizeof text, "%s", zip_error_strerror(&ze));
        zip_error_fini(&ze);
        std::fprintf(stderr, "%s: can't open zip archive `%s': %s\n", zipPath.c_str(), zipPath.c_str(), text);
        return false;
    }
    ::mkdir(destDir.c_str(), 0755);

    std::string why;
    if (!acceptable(za, onlyUnder, maxUnpackedBytes, why)) {
        debugLog("unzip " + utf8 + ": " + why);
        fail(za, nullptr, nullptr);
        return false;
    }

    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t sb;
        if (zip_stat_index(za, zip_uint64_t(i), 0, &sb) != 0) {
            std::printf("File[%s] Line[%d]\n", __FILE__, __LINE__);
            continue;
        }
        const std::string name = sb.name ? sb.name : "";
        std::printf("==================\n");
        std::printf("Name: [%s], Size: [%llu], mtime: [%u]\n", name.c_str(),
                    static_cast<unsigned long long>(sb.size), static_cast<unsigned>(sb.mtime));
        if (throughLink(destDir, name)) {
            debugLog("unzip " + utf8 + ": entry would be written through a link: " + name);
            fail(za, nullptr, nullptr);
            return false;
        }
        const std::string target = destDir + name;
        if (!name.empty() && name.back() == '/') {
            ::mkdir(target.c_str(), 0755);
            continue;
        }
        zip_file_t* zf = zip_fopen_index(za, zip_uint64_t(i), 0);
        if (!zf) {
            fail(za, nullptr, nullptr);
            return false;
        }
        std::string temporary;
        const int fd = createTemporary(target, temporary);
        FILE* out = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
        if (!out) {
            if (fd >= 0) {
                ::close(fd);
                ::unlink(temporary.c_str());
            }
            fail(za, zf, nullptr);
            return false;
        }
        char buf[100];
        uint64_t copied = 0;
        bool ok = true;
        while (copied < sb.size) {
            zip_int64_t n = zip_fread(zf, buf, sizeof buf);
            if (n <= 0 || std::fwrite(buf, 1, size_t(n), out) != size_t(n)) {
                ok = false;
                break;
            }
            copied += uint64_t(n);
        }
        // One read past the end: libzip checks the entry's CRC only when it reaches the end.
        if (ok && zip_fread(zf, buf, sizeof buf) != 0) ok = false;
        if (std::fclose(out) != 0) ok = false;
        out = nullptr;
        if (zip_fclose(zf) != 0) ok = false;
        // Only a whole file takes the entry's name (a link there is replaced, not followed).
        if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) ok = false;
        if (!ok) {
            ::unlink(temporary.c_str());
            fail(za, nullptr, nullptr);
            return false;
        }
    }

    if (zip_close(za) == -1) {
        std::fprintf(stderr, "can't close zip archive `%s'\n", zipPath.c_str());
        zip_discard(za);
        return false;
    }
    return true;
}
