// File operations on real temporary trees.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <map>
#include <string>
#include <vector>

#include "interface/WorkImplement.h"
#include "support/ScratchDir.h"

using ftest::exists;
using ftest::readFile;
using ftest::ScratchDir;
using ftest::writeFile;

namespace {

namespace fs = boost::filesystem;

// Every path below root (root itself as "."), with a file's bytes, "<dir>" or "<link>".
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> out;
    boost::system::error_code ec;
    const fs::file_status st = fs::symlink_status(root, ec);
    if (!fs::exists(st)) return out;
    auto describe = [](const fs::path& p, const fs::file_status& s) {
        if (fs::is_symlink(s)) return std::string("<link>");
        if (fs::is_directory(s)) return std::string("<dir>");
        if (!fs::is_regular_file(s)) return std::string("<other>");  // never read a pipe
        return readFile(p.string());
    };
    out["."] = describe(root, st);
    if (!fs::is_directory(st)) return out;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        out[fs::relative(it->path(), root).string()] = describe(it->path(), it->symlink_status());
    return out;
}

// Another file system than /tmp's, or "" when this machine has none.
std::string otherFileSystem() {
    struct stat a, b;
    if (stat("/tmp", &a) != 0) return "";
    for (const char* p : {"/dev/shm", "/run/shm"}) {
        if (stat(p, &b) == 0 && a.st_dev != b.st_dev && access(p, W_OK) == 0) return p;
    }
    return "";
}

}  // namespace

TEST(FileOps, RenameReplacesAnExistingTargetAndIgnoresAMissingSource) {
    ScratchDir d;
    writeFile(d / "a", "new");
    writeFile(d / "b", "old");
    WorkImplement::renamefile(d / "a", d / "b");
    EXPECT_FALSE(exists(d / "a"));
    EXPECT_EQ(readFile(d / "b"), "new");

    WorkImplement::renamefile(d / "missing", d / "c");
    EXPECT_FALSE(exists(d / "c"));
    WorkImplement::renamefile(d / "b", d / "no/such/folder/b");  // target folder missing
    EXPECT_EQ(readFile(d / "b"), "new");

    // UTF-8 names land exactly as given; invalid UTF-8 is not renamed.
    WorkImplement::renamefileUtf8(d / "b", d / "\xe6\xad\x8c.mp3");
    EXPECT_EQ(readFile(d / "\xe6\xad\x8c.mp3"), "new");
    WorkImplement::renamefileUtf8(d / "\xe6\xad\x8c.mp3", d / "bad\xff");
    EXPECT_TRUE(exists(d / "\xe6\xad\x8c.mp3"));
}

TEST(FileOps, DeleteRemovesFilesAndEmptyFoldersOnly) {
    ScratchDir d;
    writeFile(d / "full/x", "1");
    boost::filesystem::create_directories(d / "empty");
    writeFile(d / "f", "1");
    WorkImplement::deletefile(d / "f");
    WorkImplement::deletefile(d / "empty");
    WorkImplement::deletefile(d / "full");
    WorkImplement::deletefile(d / "missing");
    EXPECT_FALSE(exists(d / "f"));
    EXPECT_FALSE(exists(d / "empty"));
    EXPECT_EQ(readFile(d / "full/x"), "1");
}

TEST(FileOps, MoveFileCopiesIntoTheFolderThenRemovesTheSource) {
    ScratchDir d;
    writeFile(d / "a/b.txt", "data");
    boost::filesystem::create_directories(d / "c");
    EXPECT_TRUE(WorkImplement::movefile(d / "a/b.txt", d / "c"));
    EXPECT_EQ(readFile(d / "c/b.txt"), "data");
    EXPECT_FALSE(exists(d / "a/b.txt"));

    // A trailing separator on the folder still works.
    EXPECT_TRUE(WorkImplement::movefile(d / "c/b.txt", d.path() + "/a/"));
    EXPECT_EQ(readFile(d / "a/b.txt"), "data");

    EXPECT_FALSE(WorkImplement::movefile("b.txt", d / "c"));          // no separator
    EXPECT_FALSE(WorkImplement::movefile(d / "a/missing", d / "c"));  // missing file
    EXPECT_FALSE(WorkImplement::movefile(d / "a/b.txt", d / "nowhere"));
    EXPECT_EQ(readFile(d / "a/b.txt"), "data");
}

TEST(FileOps, MoveFileIntoItsOwnFolderIsRefusedAndLosesNothing) {
    ScratchDir d;
    writeFile(d / "a/b.txt", "keep");
    EXPECT_FALSE(WorkImplement::movefile(d / "a/b.txt", d / "a"));
    EXPECT_FALSE(WorkImplement::movefile(d / "a/b.txt", d.path() + "/a/../a"));
    EXPECT_EQ(readFile(d / "a/b.txt"), "keep");
}

TEST(FileOps, MoveDirCopiesTheTreeCreatingFoldersThenRemovesTheSource) {
    ScratchDir d;
    writeFile(d / "src/x/y.txt", "y");
    writeFile(d / "src/top.txt", "t");
    boost::filesystem::create_directories(d / "src/emptydir");
    WorkImplement::movedir(d / "src", d / "dst");
    EXPECT_EQ(readFile(d / "dst/x/y.txt"), "y");
    EXPECT_EQ(readFile(d / "dst/top.txt"), "t");
    EXPECT_FALSE(exists(d / "dst/emptydir"));  // folders themselves are not copied
    EXPECT_FALSE(exists(d / "src"));

    WorkImplement::movedir(d / "missing", d / "dst2");  // nothing to list: nothing happens
    EXPECT_FALSE(exists(d / "dst2"));
}

TEST(FileOps, MoveDirKeepsTheSourceWholeWhenAFileCannotBeCopied) {
    if (geteuid() == 0) {
        // root ignores permission bits: block the copy with a file where a folder must go.
        ScratchDir d;
        writeFile(d / "src/a.txt", "a");
        writeFile(d / "src/sub/b.txt", "b");
        writeFile(d / "dst/sub", "a file in the way");
        WorkImplement::movedir(d / "src", d / "dst");
        EXPECT_EQ(readFile(d / "src/a.txt"), "a");
        EXPECT_EQ(readFile(d / "src/sub/b.txt"), "b");
        EXPECT_EQ(readFile(d / "dst/a.txt"), "a");  // what was copied stays too
        return;
    }
    ScratchDir d;
    writeFile(d / "src/a.txt", "a");
    writeFile(d / "src/locked.txt", "l");
    chmod((d / "src/locked.txt").c_str(), 0);
    WorkImplement::movedir(d / "src", d / "dst");
    chmod((d / "src/locked.txt").c_str(), 0600);
    EXPECT_EQ(readFile(d / "src/a.txt"), "a");
    EXPECT_TRUE(exists(d / "src/locked.txt"));
}

TEST(FileOps, MoveDirRefusesNestedOrIdenticalPaths) {
    ScratchDir d;
    writeFile(d / "src/a.txt", "a");
    WorkImplement::movedir(d / "src", d / "src/inner");  // into itself
    WorkImplement::movedir(d / "src", d / "src");        // onto itself
    WorkImplement::movedir(d / "src", d.path() + "/src/../src");
    EXPECT_EQ(readFile(d / "src/a.txt"), "a");
    EXPECT_FALSE(exists(d / "src/inner"));

}

// Moves into an ancestor of the source, and sources written "dir/".
TEST(FileOps, MoveDirIntoItsParentAndWithATrailingSlash) {
    using Files = std::map<std::string, std::string>;  // path below the scratch folder -> bytes
    struct Case {
        const char* name;
        Files before;
        std::string from, to;
        Files after;
    };
    const Case cases[] = {
        {"into its own parent moves the files up",
         {{"outer/inner/b.txt", "b"}, {"outer/inner/sub/c.txt", "c"}, {"outer/keep.txt", "k"}},
         "outer/inner", "outer",
         {{"outer/b.txt", "b"}, {"outer/sub/c.txt", "c"}, {"outer/keep.txt", "k"}}},
        {"into its grandparent",
         {{"top/mid/low/d.txt", "d"}}, "top/mid/low", "top",
         {{"top/d.txt", "d"}}},
        {"a trailing slash on the source names the same folder",
         {{"src/a.txt", "a"}, {"src/x/y.txt", "y"}}, "src/", "dst",
         {{"dst/a.txt", "a"}, {"dst/x/y.txt", "y"}}},
        {"two trailing slashes, and one on the target",
         {{"src/a.txt", "a"}}, "src//", "dst/",
         {{"dst/a.txt", "a"}}},
        // outer/inner/inner/x would land on outer/inner/x, a source file not yet moved.
        {"a target that lands inside the source keeps the source whole",
         {{"outer/inner/x", "1"}, {"outer/inner/inner/x", "2"}}, "outer/inner", "outer",
         {{"outer/inner/x", "1"}, {"outer/inner/inner/x", "2"}, {"outer/x", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        for (auto& f : c.before) writeFile(d / f.first, f.second);
        WorkImplement::movedir(d / c.from, d / c.to);
        Files files;
        for (auto& e : tree(d.path()))
            if (e.second != "<dir>") files[e.first] = e.second;
        EXPECT_EQ(files, c.after);
    }
}

TEST(FileOps, BackslashPathsAreOneNameHere) {
    ScratchDir d;
    writeFile(d / "src/a.txt", "a");
    std::string back = d.path() + "\\src";
    WorkImplement::movedir(back, d / "dst");  // no such folder: nothing happens
    EXPECT_EQ(readFile(d / "src/a.txt"), "a");
    EXPECT_FALSE(exists(d / "dst"));
}

TEST(FileOps, GetFileSize) {
    ScratchDir d;
    writeFile(d / "five", "12345");
    writeFile(d / "empty", "");
    EXPECT_EQ(WorkImplement::getfilesize((d / "five").c_str()), 5);
    EXPECT_EQ(WorkImplement::getfilesize((d / "empty").c_str()), 0);
    EXPECT_EQ(WorkImplement::getfilesize((d / "missing").c_str()), 0);
    EXPECT_EQ(WorkImplement::getfilesize64(d / "missing"), -1);

    // A sparse file of 3 GiB: the export's int cannot hold it, the internal size can.
    {
        FILE* f = fopen((d / "big").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseeko(f, (off_t(3) << 30) - 1, SEEK_SET), 0);
        fputc(0, f);
        fclose(f);
    }
    EXPECT_EQ(WorkImplement::getfilesize((d / "big").c_str()), 0);
    EXPECT_EQ(WorkImplement::getfilesize64(d / "big"), int64_t(3) << 30);
}

TEST(FileOps, MovesAcrossFileSystems) {
    struct stat a, b;
    if (stat("/dev/shm", &b) != 0 || stat("/tmp", &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "/dev/shm is not another file system here";
    ScratchDir tmp("/tmp"), shm("/dev/shm");
    writeFile(tmp / "f.bin", std::string(100000, 'x'));
    WorkImplement::renamefile(tmp / "f.bin", shm / "f.bin");
    EXPECT_FALSE(exists(tmp / "f.bin"));
    EXPECT_EQ(readFile(shm / "f.bin").size(), 100000u);

    writeFile(tmp / "tree/sub/g.txt", "g");
    WorkImplement::renamefile(tmp / "tree", shm / "tree");
    EXPECT_EQ(readFile(shm / "tree/sub/g.txt"), "g");
    EXPECT_FALSE(exists(tmp / "tree"));

    writeFile(tmp / "dir/h.txt", "h");
    WorkImplement::movedir(tmp / "dir", shm / "dir");
    EXPECT_EQ(readFile(shm / "dir/h.txt"), "h");
    EXPECT_FALSE(exists(tmp / "dir"));

    EXPECT_TRUE(WorkImplement::movefile(shm / "dir/h.txt", tmp.path()));
    EXPECT_EQ(readFile(tmp / "h.txt"), "h");
}

namespace {

// renamefile within one file system and across two must agree: the same refusals leave
// source and target exactly as they were, the same successes move everything. The target
// lies under targetBase; the source always under /tmp.
void renameCasesInto(const std::string& targetBase) {
    enum Outcome { kMoved, kRefused };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> source, target;  // rel path -> bytes
        bool sourceIsFolder, targetIsFolder;
        Outcome outcome;
    };
    const Case cases[] = {
        {"a file onto a file replaces it", {{"", "new"}}, {{"", "old"}}, false, false, kMoved},
        {"a file onto a folder", {{"", "f"}}, {{"keep.txt", "k"}, {"sub/deep.txt", "d"}},
         false, true, kRefused},
        {"a file onto an empty folder", {{"", "f"}}, {}, false, true, kRefused},
        {"a folder onto a file", {{"a.txt", "a"}}, {{"", "file"}}, true, false, kRefused},
        {"a folder onto a folder that is not empty", {{"a.txt", "new"}, {"s/b.txt", "b"}},
         {{"a.txt", "old"}, {"other.txt", "o"}}, true, true, kRefused},
        {"a folder onto an empty folder replaces it", {{"a.txt", "a"}, {"s/b.txt", "b"}}, {},
         true, true, kMoved},
        {"a folder to a new name", {{"a.txt", "a"}, {"s/t/u.txt", "u"}, {"empty/", ""}}, {{"-", ""}},
         true, false, kMoved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir src, dst(targetBase);
        const std::string from = src / "item", to = dst / "item";
        auto make = [](const std::string& root, bool folder,
                       const std::vector<std::pair<std::string, std::string>>& entries) {
            if (folder) fs::create_directories(root);
            for (auto& e : entries) {
                if (e.first == "-") continue;  // nothing there
                if (e.first.empty()) writeFile(root, e.second);
                else if (e.first.back() == '/') fs::create_directories(root + "/" + e.first);
                else writeFile(root + "/" + e.first, e.second);
            }
        };
        make(from, c.sourceIsFolder, c.source);
        if (!(c.target.size() == 1 && c.target[0].first == "-")) make(to, c.targetIsFolder, c.target);
        const auto sourceBefore = tree(from), targetBefore = tree(to);

        WorkImplement::renamefile(from, to);

        if (c.outcome == kMoved) {
            EXPECT_TRUE(tree(from).empty());
            EXPECT_EQ(tree(to), sourceBefore);
        } else {
            EXPECT_EQ(tree(from), sourceBefore);
            EXPECT_EQ(tree(to), targetBefore);
        }
        EXPECT_EQ(tree(dst.path()).size(), tree(to).size() + 1) << "no temporary left beside";
    }
}

}  // namespace

TEST(FileOps, RenameCasesWithinOneFileSystem) { renameCasesInto("/tmp"); }

TEST(FileOps, RenameCasesAcrossFileSystemsAsWithinOne) {
    const std::string other = otherFileSystem();
    if (other.empty()) GTEST_SKIP() << "/dev/shm is not another file system here";
    renameCasesInto(other);
}

TEST(FileOps, RenameAcrossFileSystemsThatCannotCopyEverythingChangesNothing) {
    const std::string other = otherFileSystem();
    if (other.empty()) GTEST_SKIP() << "/dev/shm is not another file system here";
    ScratchDir src, dst(other);
    // A pipe cannot be copied: the copy stops half way.
    writeFile(src / "item/a.txt", "a");
    writeFile(src / "item/z/b.txt", "b");
    ASSERT_EQ(mkfifo((src / "item/pipe").c_str(), 0600), 0);
    fs::create_directories(dst / "item");  // an empty folder the rename would replace
    const auto sourceBefore = tree(src / "item");
    WorkImplement::renamefile(src / "item", dst / "item");
    EXPECT_EQ(tree(src / "item"), sourceBefore);
    EXPECT_EQ(tree(dst / "item"), (std::map<std::string, std::string>{{".", "<dir>"}}));
    EXPECT_EQ(tree(dst.path()).size(), 2u) << "no temporary left beside";

    // A copy that runs out of room half way (a file-size limit stands in for a full disk)
    // keeps the file it would have replaced.
    writeFile(src / "big", std::string(200000, 'b'));
    writeFile(dst / "big", "old");
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    WorkImplement::renamefile(src / "big", dst / "big");
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(readFile(src / "big").size(), 200000u);
    EXPECT_EQ(readFile(dst / "big"), "old");
    EXPECT_EQ(tree(dst.path()).size(), 3u) << "no temporary left beside";

    // Links move as links, also when they point at a folder (never copied through).
    writeFile(src / "tree/real/f.txt", "f");
    fs::create_symlink("real", src / "tree/link");
    fs::create_symlink(".", src / "tree/real/self");
    WorkImplement::renamefile(src / "tree", dst / "tree");
    EXPECT_FALSE(exists(src / "tree"));
    EXPECT_EQ(fs::read_symlink(dst / "tree/link").string(), "real");
    EXPECT_EQ(fs::read_symlink(dst / "tree/real/self").string(), ".");
    EXPECT_EQ(readFile(dst / "tree/real/f.txt"), "f");
}
