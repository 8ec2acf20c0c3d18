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
        return rec->waitFor([&](const std::vector<ftest::CallbackEvent>& ev) {
            for (auto& e : ev)
                if (e.kind == ftest::CallbackEvent::Done && e.id == id && e.a == -1) return true;
            return false;
        }, timeoutMs);
    }
    bool waitBeginStatus(int id, int64_t status, int timeoutMs) {
        return rec->waitFor([&](const std::vector<ftest::CallbackEvent>& ev) {
            for (auto& e : ev)
                if (e.kind == ftest::CallbackEvent::Begin && e.id == id && e.a == status) return true;
            return false;
        }, timeoutMs);
    }
    int count(ftest::CallbackEvent::Kind k, int id, int64_t a) {
        int n = 0;
        for (auto& e : rec->events(k, id))
            if (e.a == a) ++n;
        return n;
    }
    ftest::CallbackRecorder* rec = nullptr;
    ftest::TestServer srv;
    ftest::ScratchDir dir;
};

}  // namespace ftest
