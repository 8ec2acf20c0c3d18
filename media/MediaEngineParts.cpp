// The media subsystem's join entry of EngineParts: the download tasks join through
// MediaJoinJob and never see MergeVideos.
#include <boost/make_shared.hpp>

#include <algorithm>

#include "interface/EngineParts.h"
#include "media/MergeVideos.h"

namespace {

// MergeVideos reads the join flags with the same bits.
class MergeVideosJoin : public MediaJoinJob {
public:
    // The output name and flags are kept here as well as in the job, because outputNames() works
    // the possible names out from them without asking the job.
    MergeVideosJoin(const std::string& output, int flags, const std::string& workingFolder)
        : job_(boost::make_shared<MergeVideos>(-1, output, flags)), output_(output), flags_(flags) {
        job_->setWorkingFolder(workingFolder);
    }

    bool appendFile(const std::string& path) override { return job_->appendFile(path); }
    bool appendFile(const std::vector<std::string>& parts) override { return job_->appendFile(parts); }
    bool hasMerged() const override { return job_->hasMerged(); }
    void finish() override { job_->finish(); }
    bool succeeded() const override { return job_->succeeded(); }
    void abort() override { job_->setAbort(); }
    void clearCancel() override { job_->setCancel(false); }
    int64_t getMaxBitRate() const override { return job_->getMaxBitRate(); }
    std::string getActualOutput() const override { return job_->getActualOutput(); }
    // Asks for the name under three combinations of the two switches: first set, second set,
    // neither. Combinations that give the same name are listed once, in order of first appearance,
    // so the result holds one to three names.
    std::vector<std::string> outputNames() const override {
        std::vector<std::string> names;
        for (const std::string& n : {MergeVideos::outputNameFor(output_, true, false, flags_),
                                     MergeVideos::outputNameFor(output_, false, true, flags_),
                                     MergeVideos::outputNameFor(output_, false, false, flags_)})
            if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
        return names;
    }

private:
    // The calls above pass straight through to this job, which this object creates and keeps alive
    // for as long as it exists.
    boost::shared_ptr<MergeVideos> job_;
    std::string output_;
    int flags_;
};

FT_REGISTER_ENGINE_PART([](EngineParts& p) {
    p.makeJoin = [](const std::string& output, int flags, const std::string& workingFolder) {
        // The shared pointer is built from the concrete type, so it deletes a MergeVideosJoin
        // properly although callers hold only the interface.
        return boost::shared_ptr<MediaJoinJob>(new MergeVideosJoin(output, flags, workingFolder));
    };
});

}  // namespace
