// The fixture of the segmented-download tests: the callback recorder, a loopback server, a
// scratch folder and the waits on the whole-task reports.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "download/ThreadDownloadRecord.h"
#include "interface/WorkImplement.h"
#include "support/CallbackRecorder.h"
#include "support/ScratchDir.h"
#include "support/TestServer.h"

namespace ftest {

// The records of a range record file; count 0 and none when it cannot be read.
inline std::vector<boost::shared_ptr<ThreadDownloadRecord>> readRecordFile(const std::string& path,
                                                                           int32_t& count) {
    std::vector<boost::shared_ptr<ThreadDownloadRecord>> out;
    count = 0;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    if (ThreadDownloadRecord::readCount(f, count) && count > 0 && count <= rangesplit::kMaxRanges)
        out = ThreadDownloadRecord::readAll(f, count);
    std::fclose(f);
    return out;
}

class SegmentedFixture : public ::testing::Test {
protected:
    void SetUp() override {
        rec = &ftest::CallbackRecorder::install();
        WorkImplement::instance();
    }
    bool waitDoneWhole(int id, int timeoutMs) {
        return rec->waitForCount(ftest::CallbackEvent::Done, id, 1, timeoutMs, ftest::CallbackRecorder::isWholeTask);
    }
    bool waitBeginStatus(int id, int status, int timeoutMs) { return rec->waitForBegin(id, status, timeoutMs); }
    int beginCount(int id, int status) {
        return rec->count(ftest::CallbackEvent::Begin, id,
                          [status](const ftest::CallbackEvent& e) { return e.status == status; });
    }
    ftest::CallbackRecorder* rec = nullptr;
    ftest::TestServer srv;
    ftest::ScratchDir dir;
};

}  // namespace ftest
