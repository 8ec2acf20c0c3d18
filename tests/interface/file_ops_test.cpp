// File operations on real temporary trees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include "interface/WorkImplement.h"
#include "support/ScratchDir.h"

using ftest::exists;
using ftest::readFile;
using ftest::ScratchDir;
using ftest::writeFile;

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

    writeFile(d / "outer/inner/b.txt", "b");
    WorkImplement::movedir(d / "outer/inner", d / "outer");  // onto its own parent
    EXPECT_EQ(readFile(d / "outer/inner/b.txt"), "b");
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
