// Resume across processes: a child host process downloads, the test kills it with SIGKILL
// in the middle (at the buffer's two edges), a new process resumes from the range record file. The result's SHA-256
// matches and complete ranges are not fetched again.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "download/ThreadDownloadRecord.h"
#include "interface/ferrotune_values.h"
#include "support/Command.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"

using ftest::Reply;

namespace {

std::string sha256(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

pid_t startHost(const std::string& url, const std::string& out) {
    return ftest::startHostProgram({"download", url, out, "--high-speed", "--flags", std::to_string(FT_FLAG_SEGMENTED)});
}

std::vector<boost::shared_ptr<ThreadDownloadRecord>> readRecords(const std::string& path, int32_t& count) {
    std::vector<boost::shared_ptr<ThreadDownloadRecord>> out;
    count = 0;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    if (ThreadDownloadRecord::readCount(f, count) && count > 0 && count <= 320)
        out = ThreadDownloadRecord::readAll(f, count);
    std::fclose(f);
    return out;
}

// Where range 2's answer stalls, and what its record must hold by then: the first block of
// an attempt is written at once, later ones in blocks of up to 256 KiB, so a kill loses at most
// what the transfer has collected and the record never claims more than the file holds.
struct KillPoint {
    const char* name;
    int64_t size;       // 3 ranges
    int64_t stallAt;    // body bytes of range 2 sent before the stall
    int64_t minWrited;  // range 2's record by the time of the kill
};
void PrintTo(const KillPoint& k, std::ostream* os) { *os << k.name; }

class ResumeAfterKill : public ::testing::TestWithParam<KillPoint> {};

TEST_P(ResumeAfterKill, CompleteRangesAreNotFetchedAgain) {
    const KillPoint k = GetParam();
    const int64_t size = k.size;
    ftest::TestServer srv;
    ftest::ScratchDir dir;
    // Ranges 0 and 1 come at once; range 2 stalls.
    srv.route("/f", std::vector<Reply>{Reply().size(size), Reply().size(size),
                                       Reply().size(size).stall(60000, k.stallAt)});
    const std::string out = dir / "big.bin";
    const auto split = rangesplit::split(size, 3);

    pid_t pid = startHost(srv.httpUrl("/f"), out);
    ASSERT_GT(pid, 0);
    bool midway = ftest::waitUntil([&] {
        int32_t n = 0;
        auto r = readRecords(out + ".new1", n);
        return n == 3 && r.size() == 3 && r[0]->isComplete() && r[1]->isComplete() && r[2]->writed >= k.minWrited;
    }, 30000, 50);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(midway);

    // The record file as the killed process left it: byte for byte what the data file holds.
    const std::string raw = ftest::readFile(out + ".new1");
    ASSERT_EQ(raw.size(), 4u + 32u * 3u);
    int32_t n = 0;
    auto records = readRecords(out + ".new1", n);
    ASSERT_EQ(n, 3);
    const std::string data = ftest::readFile(out);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i]->idx, i);
        EXPECT_EQ(records[i]->start, split[i].start);
        EXPECT_EQ(records[i]->stop, split[i].stop);
        const int64_t w = records[i]->writed;
        ASSERT_LE(records[i]->start + w, static_cast<int64_t>(data.size()));
        EXPECT_EQ(data.substr(records[i]->start, w), ftest::pattern(records[i]->start, w)) << i;
    }
    EXPECT_FALSE(records[2]->isComplete());
    EXPECT_LE(records[2]->writed, k.stallAt);

    srv.clearLog();
    srv.route("/f", Reply().size(size));
    pid = startHost(srv.httpUrl("/f"), out);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ftest::waitChild(pid, 60000), 0);
    EXPECT_EQ(sha256(ftest::readFile(out)), sha256(ftest::pattern(0, size)));
    EXPECT_FALSE(ftest::exists(out + ".new1"));
    int gets = 0;
    for (auto& r : srv.requests("/f")) {
        if (r.method != "GET") continue;
        ++gets;
        long long from = -1, to = -1;
        ASSERT_EQ(std::sscanf(r.range.c_str(), "bytes=%lld-%lld", &from, &to), 2) << r.range;
        EXPECT_EQ(from, records[2]->start + records[2]->writed);
        EXPECT_EQ(to, split[2].stop);
    }
    EXPECT_EQ(gets, 1);
}

INSTANTIATE_TEST_SUITE_P(
    BufferEdges, ResumeAfterKill,
    ::testing::Values(
        // Only the first block (at most 16 KiB) is on disk: the rest waits in the buffer.
        KillPoint{"FirstBlock", 3000000, 100000, 1},
        // A first block and one full buffer are on disk; the rest (at least 21 KB) waits.
        KillPoint{"FullBuffer", 3000000, 300000, 256 << 10}),
    [](const ::testing::TestParamInfo<KillPoint>& i) { return std::string(i.param.name); });

TEST(HostDownload, ExitStatusSaysWhetherTheDownloadFinished) {
    ftest::TestServer srv;
    ftest::ScratchDir dir;
    srv.route("/ok", Reply().size(50000));
    pid_t pid = startHost(srv.httpUrl("/ok"), dir / "ok.bin");
    EXPECT_EQ(ftest::waitChild(pid, 30000), 0);
    EXPECT_EQ(ftest::readFile(dir / "ok.bin"), ftest::pattern(0, 50000));
    pid = startHost(srv.httpUrl("/missing"), dir / "no.bin");  // the probe answers 404
    EXPECT_EQ(ftest::waitChild(pid, 30000), 1);
}

}  // namespace
