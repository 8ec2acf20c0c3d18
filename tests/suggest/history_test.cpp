// The keyword history: the six-entry list and its rules, the history file in the results
// folder (read on a fresh start, replaced whole on every change), and the host program's
// history commands across processes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

#include "extractor/RunPythonManage.h"
#include "interface/ferrotune.h"
#include "support/CallbackRecorder.h"
#include "support/Command.h"
#include "support/ScratchDir.h"
#include "support/Wait.h"

namespace fs = boost::filesystem;

namespace {

std::vector<std::string> answersTo(int id) {
    std::vector<std::string> out;
    for (const auto& e : ftest::CallbackRecorder::install().events(ftest::CallbackEvent::AssociateHistory, id))
        out.push_back(e.text);
    return out;
}

bool answered(int id) { return !answersTo(id).empty(); }

class History : public ::testing::Test {
protected:
    void SetUp() override {
        ftest::CallbackRecorder::install();
        RunPythonManage::instance()->setPaths(dir.path());
        file = RunPythonManage::instance()->resultsDir() + "history.txt";
    }
    // associateHistory and its one answer ("" with a failed expectation when none came).
    std::string report() {
        const int id = associateHistory();
        if (!ftest::waitUntil([&] { return answered(id); }, 10000)) {
            ADD_FAILURE() << "no history answer";
            return "";
        }
        const std::vector<std::string> texts = answersTo(id);
        EXPECT_EQ(texts.size(), 1u);
        return texts[0];
    }
    void save(const std::vector<const char*>& words) {
        for (const char* w : words) saveAssociateHistory(w);
    }
    ftest::ScratchDir dir;
    std::string file;
};

TEST_F(History, SeventhSavePushesOutTheOldest) {
    save({"a", "b", "c", "d", "e", "f", "g"});
    const std::string expected = "[ \"g\", \"f\", \"e\", \"d\", \"c\", \"b\" ]\n";
    EXPECT_EQ(report(), expected);
    // The report runs after the writes on the one worker: the file is complete by now.
    EXPECT_EQ(ftest::readFile(file), expected);
}

TEST_F(History, SaveIgnoresCaseEraseDoesNot) {
    save({"z", "Y", "x"});
    saveAssociateHistory("y");
    EXPECT_EQ(report(), "[ \"y\", \"x\", \"z\" ]\n");
    const std::string before = ftest::readFile(file);
    struct stat st1 {};
    ASSERT_EQ(stat(file.c_str(), &st1), 0);
    eraseAssociateHistory("Y");
    EXPECT_EQ(report(), "[ \"y\", \"x\", \"z\" ]\n");
    struct stat st2 {};
    ASSERT_EQ(stat(file.c_str(), &st2), 0);
    EXPECT_EQ(st1.st_ino, st2.st_ino) << "an erase that matches nothing writes nothing";
    EXPECT_EQ(ftest::readFile(file), before);
}

TEST_F(History, ErasingTheLastKeywordWritesNull) {
    save({"only"});
    eraseAssociateHistory("only");
    EXPECT_EQ(report(), "null\n");
    EXPECT_EQ(ftest::readFile(file), "null\n");
}

TEST_F(History, FileContentsOnAFreshStart) {
    const struct {
        const char* content;
        const char* answer;
    } cases[] = {
        {"[\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\"]", "[ \"1\", \"2\", \"3\", \"4\", \"5\", \"6\" ]\n"},
        {"[7, \"a\", {\"b\":1}, \"b\"]", "[ \"a\", \"b\" ]\n"},
        {"null\n", "null\n"},
        {"", "null\n"},
    };
    for (const auto& c : cases) {
        ftest::writeFile(file, c.content);
        EXPECT_EQ(report(), c.answer) << c.content;
        // Empty the list again (a list with entries is reported without reading the file).
        for (int i = 0; i < 6; ++i) eraseAssociateHistory(std::to_string(i + 1).c_str());
        eraseAssociateHistory("a");
        eraseAssociateHistory("b");
        EXPECT_EQ(report(), "null\n");
    }
}

TEST_F(History, BrokenFileGetsNoAnswerAndTheNextSaveReplacesIt) {
    ftest::writeFile(file, "[\"a\", ");
    const int id = associateHistory();
    // The report must run while the list is still empty: give it time, then change the list.
    EXPECT_FALSE(ftest::waitUntil([&] { return answered(id); }, 500));
    saveAssociateHistory("k");
    EXPECT_EQ(report(), "[ \"k\" ]\n");
    EXPECT_FALSE(answered(id));
    EXPECT_EQ(ftest::readFile(file), "[ \"k\" ]\n");
}

TEST_F(History, SaveOnAFreshStartKeepsTheStoredKeywords) {
    ftest::writeFile(file, "[ \"b\", \"a\" ]\n");
    saveAssociateHistory("c");
    EXPECT_EQ(report(), "[ \"c\", \"b\", \"a\" ]\n");
    EXPECT_EQ(ftest::readFile(file), "[ \"c\", \"b\", \"a\" ]\n");
}

TEST_F(History, EraseOnAFreshStartKeepsTheOthers) {
    ftest::writeFile(file, "[ \"b\", \"a\" ]\n");
    eraseAssociateHistory("b");
    EXPECT_EQ(report(), "[ \"a\" ]\n");
    EXPECT_EQ(ftest::readFile(file), "[ \"a\" ]\n");
}

TEST_F(History, FileIsReplacedWholeNeverRewrittenInPlace) {
    save({"old"});
    EXPECT_EQ(report(), "[ \"old\" ]\n");
    // A reader holding the old file (here a second link to it) keeps a complete old text.
    const std::string held = dir / "held.txt";
    ASSERT_EQ(link(file.c_str(), held.c_str()), 0);
    save({"new"});
    EXPECT_EQ(report(), "[ \"new\", \"old\" ]\n");
    EXPECT_EQ(ftest::readFile(held), "[ \"old\" ]\n");
    EXPECT_EQ(ftest::readFile(file), "[ \"new\", \"old\" ]\n");
    // No temporary file is left beside it.
    EXPECT_EQ(ftest::entryNames(fs::path(file).parent_path().string()), std::vector<std::string>{"history.txt"});
}

TEST_F(History, FailedRenameLeavesTheTargetAndNoTemporary) {
    save({"kept"});
    EXPECT_EQ(report(), "[ \"kept\" ]\n");
    // A non-empty folder at the history's name: the rename over it fails.
    const std::string results = fs::path(file).parent_path().string();
    fs::remove(file);
    fs::create_directory(file);
    ftest::writeFile(file + "/inside", "x");
    save({"lost"});
    EXPECT_EQ(report(), "[ \"lost\", \"kept\" ]\n");
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(ftest::readFile(file + "/inside"), "x");
    EXPECT_EQ(ftest::entryNames(results), std::vector<std::string>{"history.txt"})
        << "the temporary file is removed after a failed rename";
}

// The host program, one process per step: each later process starts with an empty list.
TEST(HistoryHost, HistoryLivesOnDiskAcrossProcesses) {
    ftest::ScratchDir dir;
    const std::string host = std::string("cd ") + dir.path() + " && FERROTUNE_DATA_ROOT= " + FT_HOST_PATH + " ";
    int rc = -1;
    EXPECT_EQ(ftest::runCommand(host + "history", &rc), "null\n");
    EXPECT_EQ(rc, 0);
    ftest::runCommand(host + "history-save first", &rc);
    EXPECT_EQ(rc, 0);
    ftest::runCommand(host + "history-save 'second one'", &rc);
    EXPECT_EQ(rc, 0);
    const std::string out = ftest::runCommand(host + "--json history", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "{\"event\":\"associateHistory\",\"id\":1,\"json\":\"[ \\\"second one\\\", \\\"first\\\" ]\\n\"}\n");
    ftest::runCommand(host + "history-erase first", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ftest::readFile(dir / "results/history.txt"), "[ \"second one\" ]\n");
}

}  // namespace
