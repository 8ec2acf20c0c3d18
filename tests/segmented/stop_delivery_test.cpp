// Pause, cancel and terminationAll stop a segmented download at once, also when the server
// sends faster than the capped client takes: the bytes the sockets already hold are never
// written, what was written stays valid and recorded (a resume goes on from it), and a
// paused or cancelled download reports no range and no whole-task done.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download/ThreadDownloadRecord.h"
#include "download/http/CurlClientDownload.h"
#include "interface/ferrotune.h"
#include "segmented/SegmentedFixture.h"
#include "support/OpenFiles.h"

using ftest::CallbackEvent;
using ftest::Reply;

namespace {

int64_t writtenInRecord(const std::string& recordPath) {
    int32_t n = 0;
    int64_t sum = 0;
    for (auto& r : ftest::readRecordFile(recordPath, n)) sum += r->writed;
    return sum;
}

struct RangeReq {
    int64_t from = -1;
};
RangeReq parseRange(const std::string& r) {
    RangeReq out;
    long long a = -1, b = -1;
    if (std::sscanf(r.c_str(), "bytes=%lld-%lld", &a, &b) == 2) out.from = a;
    return out;
}

class StopAtTheEnd : public ftest::SegmentedFixture {
protected:
    void TearDown() override { rec->setHook(nullptr); }
};

TEST_F(StopAtTheEnd, PausedWhenEveryRangeIsInFinishesOnlyOnResume) {
    // Every range is already in (data and record file of an earlier run): the run goes
    // straight to its end. A pause from the host's begin callback comes first.
    const int64_t size = 3000000;
    srv.route("/f", Reply().size(size));
    const std::string out = dir / "e.bin";
    ftest::writeFile(out, ftest::pattern(0, size));
    {
        FILE* f = std::fopen((out + ".new1").c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_TRUE(ThreadDownloadRecord::writeCount(f, 3));
        const auto split = rangesplit::split(size, 3);
        for (int i = 0; i < 3; ++i)
            ThreadDownloadRecord(i, split[i].start, split[i].stop, split[i].stop + 1 - split[i].start).writeTo(f);
        std::fclose(f);
    }
    std::atomic<int> id{0};
    std::atomic<bool> pausedOnce{false};
    rec->setHook([&](const CallbackEvent& e) {
        if (e.kind == CallbackEvent::Begin && e.id == id && e.status == FT_BEGIN_OK && e.size == size &&
            !pausedOnce.exchange(true))
            pauseDownload(e.id);
    });
    id = downloadFile(srv.httpUrl("/f").c_str(), out.c_str(), true, FT_FLAG_SEGMENTED, 0, "");
    ASSERT_TRUE(ftest::waitUntil([&] { return !rec->states(id).empty() && rec->states(id).back() == FT_STATE_PAUSED; },
                                 20000));
    // The end step would have come within milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(rec->wholeDones(id), 0) << "a paused download reported done";
    EXPECT_TRUE(ftest::exists(out + ".new1"));

    goonDownload(id);
    ASSERT_TRUE(waitDoneWhole(id, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rec->wholeDones(id), 1);
    EXPECT_FALSE(ftest::exists(out + ".new1"));
    EXPECT_TRUE(ftest::readFile(out) == ftest::pattern(0, size));
}

enum class How { Pause, Cancel, Terminate };
enum class Mode { Capped, HighSpeed };

struct Case {
    How how;
    std::vector<Mode> modes;  // one download per entry, all stopped by the one request
    const char* name;
};

// One download of the case: a capped one against a server at full speed (libcurl holds
// far more than the cap lets through), a high-speed one against a paced server (so that
// it is still running when the stop comes).
struct Download {
    Mode mode = Mode::Capped;
    std::string route;
    std::string out;
    int64_t size = 0;
    int id = 0;
    int transfers = 3;  // most transfers that may run at once
    std::mutex m;
    int64_t atStop = -1;  // recorded bytes when the stop was reported
    size_t eventsAtStop = 0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StopDelivery : public ftest::SegmentedFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(StopDelivery, NothingIsWrittenOrReportedDoneAfterTheStop) {
    const Case& c = GetParam();
    srv.route("/fast", Reply().size(20000000));                   // 3 ranges, full speed
    srv.route("/paced", Reply().size(40000000).rate(1500000));  // 5 ranges, all at once
    std::vector<std::unique_ptr<Download>> downloads;
    for (size_t i = 0; i < c.modes.size(); ++i) {
        auto d = std::unique_ptr<Download>(new Download);
        d->mode = c.modes[i];
        const bool high = d->mode == Mode::HighSpeed;
        d->route = high ? "/paced" : "/fast";
        d->size = high ? 40000000 : 20000000;
        d->transfers = high ? 16 : 3;
        d->out = dir / ("d" + std::to_string(i) + ".bin");
        downloads.push_back(std::move(d));
    }
    // The recorded bytes when the download says it stopped: its transfers' stop flags are
    // set by then (the state fires after the children are stopped).
    const int stopState = c.how == How::Pause ? FT_STATE_PAUSED : FT_STATE_CANCELLED;
    rec->setHook([&](const CallbackEvent& e) {
        if (e.kind != CallbackEvent::State || e.state != stopState) return;
        for (auto& d : downloads) {
            std::lock_guard<std::mutex> g(d->m);
            if (e.id != d->id || d->atStop >= 0) continue;
            d->atStop = writtenInRecord(d->out + ".new1");
            d->eventsAtStop = rec->events().size();
        }
    });
    // The hook refers to this test's downloads: gone before they are.
    struct HookReset {
        ftest::CallbackRecorder* r;
        ~HookReset() { r->setHook(nullptr); }
    } hookReset{rec};
    for (auto& d : downloads) {
        const int id = downloadFile(srv.httpUrl(d->route).c_str(), d->out.c_str(), d->mode == Mode::HighSpeed,
                                    FT_FLAG_SEGMENTED, 0, "");
        std::lock_guard<std::mutex> g(d->m);
        d->id = id;
    }
    // Well under way, far from done.
    for (auto& d : downloads)
        ASSERT_TRUE(ftest::waitUntil([&] { return writtenInRecord(d->out + ".new1") >= 1000000; }, 30000))
            << c.name;

    if (c.how == How::Terminate) {
        terminationAll();
    } else {
        for (auto& d : downloads) {
            if (c.how == How::Pause)
                pauseDownload(d->id);
            else
                cancelDownoad(d->id);
        }
    }
    for (auto& d : downloads) {
        // The last attempt to end closes both files.
        ASSERT_TRUE(ftest::waitUntil([&] { return !ftest::isOpenHere(d->out) && !ftest::isOpenHere(d->out + ".new1"); }, 20000))
            << c.name;
    }
    // A done that should not come came within a few milliseconds of the stop before.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));

    const std::vector<CallbackEvent> all = rec->events();
    for (auto& d : downloads) {
        std::lock_guard<std::mutex> g(d->m);
        ASSERT_GE(d->atStop, 0) << c.name << ": no stop state";
        ASSERT_LT(d->atStop, d->size / 2) << c.name << ": the stop came too late to show anything";
        for (size_t i = d->eventsAtStop; i < all.size(); ++i)
            EXPECT_FALSE(all[i].kind == CallbackEvent::Done && all[i].id == d->id)
                << c.name << ": done " << all[i].index << " after the stop";
        // At most what each transfer had collected or was writing when the stop came.
        const int64_t after = writtenInRecord(d->out + ".new1");
        const int64_t inFlight = int64_t(d->transfers) * int64_t(CurlClientDownload::kBlockBuffer + CURL_MAX_WRITE_SIZE);
        EXPECT_LE(after - d->atStop, inFlight) << c.name << ": written after the stop";
        std::printf("%s: %lld bytes recorded at the stop, %lld written after it\n", c.name,
                    static_cast<long long>(d->atStop), static_cast<long long>(after - d->atStop));
        // What the record vouches for is in the file.
        int32_t n = 0;
        auto records = ftest::readRecordFile(d->out + ".new1", n);
        const std::string data = ftest::readFile(d->out);
        for (auto& r : records) {
            if (r->writed == 0) continue;
            ASSERT_LE(r->start + r->writed, static_cast<int64_t>(data.size())) << c.name << " range " << r->idx;
            EXPECT_TRUE(data.compare(size_t(r->start), size_t(r->writed), ftest::pattern(r->start, r->writed)) == 0)
                << c.name << " range " << r->idx;
        }
    }
    if (c.how != How::Pause) return;

    // A resume goes on from the recorded bytes (uncapped, so that it ends soon).
    for (auto& d : downloads) {
        int32_t n = 0;
        auto records = ftest::readRecordFile(d->out + ".new1", n);
        const size_t before = srv.requests(d->route).size();
        srv.route(d->route, Reply().size(d->size));  // full speed for the rest
        setHightSpeedDownload(d->id, 1);
        goonDownload(d->id);
        ASSERT_TRUE(waitDoneWhole(d->id, 90000)) << c.name;
        EXPECT_EQ(rec->wholeDones(d->id), 1);
        EXPECT_TRUE(ftest::readFile(d->out) == ftest::pattern(0, d->size)) << c.name;
        std::set<int64_t> resumedAt;
        auto reqs = srv.requests(d->route);
        for (size_t i = before; i < reqs.size(); ++i)
            if (reqs[i].method == "GET") resumedAt.insert(parseRange(reqs[i].range).from);
        for (auto& r : records) {
            if (r->isComplete()) continue;
            EXPECT_TRUE(resumedAt.count(r->start + r->writed)) << c.name << " range " << r->idx;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Segmented, StopDelivery,
    ::testing::Values(Case{How::Pause, {Mode::Capped}, "PauseCapped"},
                      Case{How::Cancel, {Mode::Capped}, "CancelCapped"},
                      Case{How::Pause, {Mode::HighSpeed}, "PauseHighSpeed"},
                      Case{How::Cancel, {Mode::HighSpeed}, "CancelHighSpeed"},
                      // Last: terminationAll is one-way for the process.
                      Case{How::Terminate, {Mode::Capped, Mode::HighSpeed}, "TerminateBoth"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
