// Zip extraction over archives made at test time: what is written, what is refused, and the
// texts on standard output and standard error.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "UpdaterTestSupport.h"
#include "extractor/YoutubeDlUpdateTask.h"
#include "interface/ferrotune.h"
#include "support/SmallDisk.h"

namespace fs = boost::filesystem;
using ftu::Corrupt;
using ftu::Entry;

namespace {

struct Result {
    bool ok = false;
    std::string out, err;
};

// The updater's form: with the size cap.
Result unzipCaptured(const std::string& zip, const std::string& dest, const std::string& onlyUnder = "") {
    // Both streams are captured around the call alone and collected even when it fails, because
    // googletest allows one open capture per stream.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Result r;
    r.ok = YoutubeDlUpdateTask::unzip(zip, dest, onlyUnder, YoutubeDlUpdateTask::kMaxUnpackedBytes);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

TEST(Unzip, WritesFoldersFilesAndTheListing) {
    ftest::ScratchDir tmp;
    const std::string zip = tmp / "pkg.zip";
    // The folder entry stands before its files, which extraction needs; see
    // FileWithoutItsFolderFails. The 250 is a length of generated content, whose byte i is (i * 7)
    // & 0xFF.
    ftu::makeZip(zip, {{"a/", "", true}, {"a/b.txt", "", false, 250}, {"a/empty.txt", ""}, {"top.txt", "hi"}});
    Result r = unzipCaptured(zip, tmp / "out/");
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(ftest::readFile(tmp / "out/top.txt"), "hi");
    std::string b = ftest::readFile(tmp / "out/a/b.txt");
    ASSERT_EQ(b.size(), 250u);
    // The last byte shows that the content arrived whole and in place: 249 * 7 is 1743, and its
    // low eight bits are 207.
    EXPECT_EQ(static_cast<unsigned char>(b[249]), (249 * 7) & 0xFF);
    EXPECT_TRUE(fs::is_regular_file(tmp / "out/a/empty.txt"));
    EXPECT_EQ(fs::file_size(tmp / "out/a/empty.txt"), 0u);
    // The expected text stops at the opening bracket of mtime, so the test does not depend on the
    // time stored in the archive.
    EXPECT_NE(r.out.find("==================\nName: [a/b.txt], Size: [250], mtime: ["), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Name: [a/], Size: [0], "), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(Unzip, EmptyArchiveCreatesTheFolderOnly) {
    ftest::ScratchDir tmp;
    ftu::makeZip(tmp / "empty.zip", {});
    Result r = unzipCaptured(tmp / "empty.zip", tmp / "out/");
    // An archive with no entries is a success, unlike a missing one, and prints no listing.
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(fs::is_directory(tmp / "out"));
    EXPECT_TRUE(fs::is_empty(tmp / "out"));
    EXPECT_EQ(r.out, "");
}

TEST(Unzip, MissingArchiveSaysSoAndCreatesNothing) {
    ftest::ScratchDir tmp;
    const std::string zip = tmp / "missing.zip";
    Result r = unzipCaptured(zip, tmp / "out/");
    EXPECT_FALSE(r.ok);
    // The whole message is compared, with the archive path in it twice, so a change of wording or
    // punctuation breaks this test.
    EXPECT_EQ(r.err, zip + ": can't open zip archive `" + zip + "': No such file\n");
    EXPECT_FALSE(fs::exists(tmp / "out"));
}

// Names that would leave the destination: nothing of the archive is written, not even the
// harmless entry before the bad one.
TEST(Unzip, RefusesNamesOutsideTheDestination) {
    // Climbing names, absolute names, drive letters, backslashes and the empty name. The drive and
    // backslash forms must be refused on Linux too, where they would be ordinary file names.
    const char* names[] = {"../x", "a/../../x", "/abs/x", "C:/x", "c:x", "..\\x", "\\abs", ""};
    for (const char* bad : names) {
        SCOPED_TRACE(std::string("entry ") + bad);
        ftest::ScratchDir tmp;
        // The destination lies two levels down, so "../x" and "a/../../x" would both land on d/x,
        // still inside the scratch folder where the checks below can find it.
        fs::create_directories(tmp / "d/out");
        const std::string zip = tmp / "bad.zip";
        // The good entry comes first: its absence afterwards shows that the names are checked
        // before anything is written.
        ftu::makeZip(zip, {{"ok.txt", "fine"}, {bad, "evil"}});
        Result r = unzipCaptured(zip, tmp / "d/out/");
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.err.find("boese, boese\n"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(tmp / "d/out/ok.txt"));
        EXPECT_FALSE(fs::exists(tmp / "d/x"));
        EXPECT_FALSE(fs::exists(tmp / "x"));
        EXPECT_TRUE(fs::is_empty(tmp / "d/out"));
    }
    // The absolute name points outside the scratch folder, so it has a check of its own.
    EXPECT_FALSE(fs::exists("/abs/x"));
}

// The archive has no "a/" entry. Extraction does not make up the folder from the file's name but
// fails, so archives for it must list their folders.
TEST(Unzip, FileWithoutItsFolderFails) {
    ftest::ScratchDir tmp;
    ftu::makeZip(tmp / "p.zip", {{"a/b.txt", "x"}});
    Result r = unzipCaptured(tmp / "p.zip", tmp / "out/");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("boese, boese\n"), std::string::npos);
}

// Each kind of damage is tried on a stored and on a deflated entry, as the two are read in
// different ways; the trace names the pair that failed.
TEST(Unzip, DamagedEntriesFail) {
    struct C {
        bool stored;
        const char* what;
    } cases[] = {{true, "crc"}, {false, "crc"}, {true, "data"}, {false, "data"}};
    for (const C& c : cases) {
        SCOPED_TRACE(std::string(c.stored ? "stored " : "deflated ") + c.what);
        ftest::ScratchDir tmp;
        ftu::makeZip(tmp / "p.zip", {{"f.bin", "", false, 5000}}, c.stored, {Corrupt{"f.bin", c.what}});
        Result r = unzipCaptured(tmp / "p.zip", tmp / "out/");
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.err.find("boese, boese\n"), std::string::npos) << r.err;
    }
}

// The entry holds 1000 bytes but declares far more. The refusal rests on the declared sizes and
// comes before any writing, so even the small first entry is missing.
TEST(Unzip, ArchiveOverTheSizeCapIsRefusedUnwritten) {
    ftest::ScratchDir tmp;
    ftu::makeZip(tmp / "bomb.zip", {{"first.txt", "a"}, {"big.bin", "", false, 1000}}, false,
                 {Corrupt{"big.bin", "size"}});
    Result r = unzipCaptured(tmp / "bomb.zip", tmp / "out/");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(fs::exists(tmp / "out/first.txt"));
    EXPECT_FALSE(fs::exists(tmp / "out/big.bin"));
}

TEST(Unzip, NeverWritesThroughALinkInTheDestination) {
    ftest::ScratchDir tmp;
    fs::create_directories(tmp / "out");
    fs::create_directories(tmp / "elsewhere");
    ftest::writeFile(tmp / "elsewhere/target.txt", "keep");
    // A link to a folder passes an ordinary "is it a folder" test, which follows links; b.txt
    // would then be written into elsewhere.
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "out/a");
    // Opening this name for writing would follow the link and truncate target.txt, so its old
    // content is the proof that nothing went through.
    fs::create_symlink(tmp / "elsewhere/target.txt", tmp / "out/f.txt");

    ftu::makeZip(tmp / "dir.zip", {{"a/", "", true}, {"a/b.txt", "x"}});
    EXPECT_FALSE(unzipCaptured(tmp / "dir.zip", tmp / "out/").ok);
    EXPECT_FALSE(fs::exists(tmp / "elsewhere/b.txt"));

    ftu::makeZip(tmp / "file.zip", {{"f.txt", "overwritten"}});
    EXPECT_FALSE(unzipCaptured(tmp / "file.zip", tmp / "out/").ok);
    EXPECT_EQ(ftest::readFile(tmp / "elsewhere/target.txt"), "keep");
}

TEST(Unzip, OnlyUnderKeepsEveryEntryInItsFolder) {
    ftest::ScratchDir tmp;
    // The stray entry comes last, yet python3 must not appear either: the prefix is checked for
    // the whole archive before the first write.
    ftu::makeZip(tmp / "rt.zip", {{"python3/", "", true}, {"python3/os.py", "x"}, {"cacert.pem", "evil"}});
    Result r = unzipCaptured(tmp / "rt.zip", tmp / "out/", "python3/");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(fs::exists(tmp / "out/cacert.pem"));
    EXPECT_FALSE(fs::exists(tmp / "out/python3"));

    // The counterpart: the entry that equals the prefix itself is accepted, and the prefix stays
    // part of the written path.
    ftu::makeZip(tmp / "good.zip", {{"python3/", "", true}, {"python3/os.py", "x"}});
    EXPECT_TRUE(unzipCaptured(tmp / "good.zip", tmp / "out/", "python3/").ok);
    EXPECT_EQ(ftest::readFile(tmp / "out/python3/os.py"), "x");
}

// The cap guards the updater's downloads only: the same archive, declaring more than it, is
// refused unwritten there, while the host's own is unpacked until its big entry (whose data end
// early) fails, leaving nothing of that entry.
TEST(Unzipfile, HostArchivesHaveNoSizeCap) {
    ftest::ScratchDir tmp;
    ftu::makeZip(tmp / "big.zip", {{"first.txt", "a"}, {"big.bin", "", false, 1000}}, false,
                 {Corrupt{"big.bin", "size"}});
    Result r = unzipCaptured(tmp / "big.zip", tmp / "out/");
    EXPECT_FALSE(r.ok);
    // entryNames throws for a missing folder, so this also checks that the destination was
    // created, though left empty.
    EXPECT_EQ(ftest::entryNames(tmp / "out"), std::vector<std::string>{});

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The entries go beside the archive, into tmp itself, and the outcome is read from the two
    // streams and the files.
    unzipfile((tmp / "big.zip").c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // The declared size is 2 to the power 31, one more than a signed 32-bit number holds, so the
    // listing must carry it in a wider type.
    EXPECT_NE(out.find("Name: [big.bin], Size: [2147483648]"), std::string::npos) << out;
    EXPECT_NE(err.find("boese, boese\n"), std::string::npos) << err;
    EXPECT_EQ(ftest::readFile(tmp / "first.txt"), "a");
    // The complete list also catches a leftover under some other name, not just a partial big.bin.
    EXPECT_EQ(ftest::entryNames(tmp.path()), (std::vector<std::string>{"big.zip", "first.txt", "out"}));
}

// An archive of more than a GiB (a hole in a sparse file) on a small disk: what fits is written,
// the entry that does not fit leaves nothing half-written, and the older file of that name stays.
TEST(Unzipfile, FullDiskLeavesNoHalfWrittenFile) {
    ftest::SmallDisk disk(512);
    if (!disk.ok()) GTEST_SKIP() << "no tmpfs mount here";
    // One MiB above the cap, so that a stored entry makes the archive file itself larger than the
    // cap while the hole takes next to no room on the 512 KiB disk.
    const int64_t size = YoutubeDlUpdateTask::kMaxUnpackedBytes + (1 << 20);
    ftu::makeZip(disk / "huge.zip", {{"a.txt", "one"}, {"huge.bin", "", false, size}, {"z.txt", "last"}}, true, {}, true);
    // Makes sure the archive really is over the cap; otherwise the test would pass without trying
    // what it is for.
    ASSERT_GT(fs::file_size(disk / "huge.zip"), YoutubeDlUpdateTask::kMaxUnpackedBytes);
    ftest::writeFile(disk / "huge.bin", "older");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    unzipfile((disk / "huge.zip").c_str());
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("boese, boese\n"), std::string::npos) << err;
    EXPECT_EQ(ftest::readFile(disk / "a.txt"), "one");
    EXPECT_EQ(ftest::readFile(disk / "huge.bin"), "older");
    // z.txt is missing because extraction stops at the entry that failed, and no temporary file
    // may remain beside the others.
    EXPECT_EQ(ftest::entryNames(disk.path()), (std::vector<std::string>{"a.txt", "huge.bin", "huge.zip"}));
}

TEST(Unzipfile, ExtractsBesideTheArchive) {
    ftest::ScratchDir tmp;
    ftu::makeZip(tmp / "pkg.zip", {{"a.txt", "one"}});
    testing::internal::CaptureStdout();
    unzipfile((tmp / "pkg.zip").c_str());
    unzipfile(nullptr);  // a null path is "": nothing to open, no crash
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ftest::readFile(tmp / "a.txt"), "one");

    // Without a '/', the whole path is the prefix of every entry's name.
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    testing::internal::CaptureStdout();
    unzipfile("pkg.zip");
    testing::internal::GetCapturedStdout();
    // The archive name and the entry name are joined with nothing between them: "pkg.zip" and
    // "a.txt" give "pkg.zipa.txt".
    EXPECT_EQ(ftest::readFile(tmp / "pkg.zipa.txt"), "one");
}

}  // namespace
