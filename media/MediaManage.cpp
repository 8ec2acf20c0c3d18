#include "global/common/helper/never_destroyed.h"
#include "media/MediaManage.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "interface/EngineParts.h"
#include "media/CombineVideo.h"
#include "media/ConvertMp3.h"

MediaManage::MediaManage() : pool_(boost::make_shared<common::ThreadPool<BaseMedia>>(10)) {
    // FFmpeg 5 registers its formats and codecs itself: nothing to call here.
}

boost::shared_ptr<MediaManage> MediaManage::instance() {
    // Never destroyed: pool threads may still run jobs during static destruction.
    return common::helper::neverDestroyedShared<MediaManage>([] { return new MediaManage; });
}

void MediaManage::queue(const boost::shared_ptr<BaseMedia>& job) {
    pool_->addTask(boost::bind(&BaseMedia::run, job.get()), -1, job);
}

void MediaManage::convertVideoToMp3(int ownerTaskId, const char* path, int kbps) {
    auto job = boost::make_shared<ConvertMp3>(path ? path : "", ownerTaskId, kbps);
    job->setMode(ConvertMp3::kHostConversion);
    queue(job);
}

int MediaManage::combineVideo(const std::string& videoPath, const std::string& audioPath) {
    queue(boost::make_shared<CombineVideo>(videoPath, audioPath, kCombineId));
    return kCombineId;
}

int MediaManage::queueConvertVideoToMp3(int id, const std::string& path, int kbps) {
    // The export starts the engine whether or not it draws an id.
    EngineParts& parts = EngineParts::get();
    parts.startFacade();
    const int useId = id >= 1 ? id : parts.newId();
    instance()->convertVideoToMp3(useId, path.c_str(), kbps);
    return useId;
}

namespace {

// The end step of a segmented download, run on the download task's own thread.
class MediaStepAdapter : public MediaStepJob {
public:
    explicit MediaStepAdapter(boost::shared_ptr<BaseMedia> job) : job_(std::move(job)) {}
    void run() override { job_->run(); }
    void cancel() override { job_->setCancel(true); }
    bool isCancelled() const override { return job_->isCancel(); }
    bool succeeded() const override { return job_->succeeded(); }

private:
    boost::shared_ptr<BaseMedia> job_;
};

FT_REGISTER_ENGINE_PART([](EngineParts& p) {
    p.startMedia = [] { MediaManage::instance(); };
    p.makeConvertMp3Step = [](int id, const std::string& path, int kbps) {
        MediaManage::instance();
        // kAfterDownload is the job's default mode.
        return boost::shared_ptr<MediaStepJob>(
            new MediaStepAdapter(boost::make_shared<ConvertMp3>(path, id, kbps)));
    };
    p.makeMergeStep = [](int id, const std::string& video, const std::string& audio) {
        MediaManage::instance();
        return boost::shared_ptr<MediaStepJob>(
            new MediaStepAdapter(boost::make_shared<CombineVideo>(video, audio, id)));
    };
});

}  // namespace
