// MediaManage: the process-wide media manager; queues the jobs the host starts on its pool of
// up to 10 threads (one started with the pool). Created by the first instance() call (the
// facade's start-up, or an export that needs it), never destroyed.
// Locks: none of its own; the pool's locks guard its queue.
#pragma once

#include <boost/shared_ptr.hpp>

#include <string>

#include "interface/ferrotune_values.h"
#include "global/common/helper/ThreadPool.h"
#include "media/BaseMedia.h"

class MediaManage {
public:
    virtual ~MediaManage() = default;

    static boost::shared_ptr<MediaManage> instance();

    // The host's conversion to mp3 (mode 3); the id is the export's.
    void convertVideoToMp3(int ownerTaskId, const char* path, int kbps);
    // The host's merge; every merge it starts carries, and returns, the id FT_COMBINE_ID.
    int combineVideo(const std::string& videoPath, const std::string& audioPath);
    // Queues the lyrics conversion of a subtitle file (in media/ConvertLyrics.cpp).
    void convertSubtitleToLyrics(int ownerTaskId, const char* path);
    // Runs job->run() on a media pool thread; the pool task keeps the job alive.
    void queue(const boost::shared_ptr<BaseMedia>& job);

    // The export's id rule: a host id of 1 or more is kept, otherwise one is drawn.
    static int queueConvertVideoToMp3(int id, const std::string& path, int kbps);
    // The export's lyrics conversion: always a new id.
    static int queueConvertSubtitleToLyrics(const std::string& path);

    common::ThreadPool<BaseMedia>& pool() { return *pool_; }

    static constexpr int kCombineId = FT_COMBINE_ID;

private:
    MediaManage();
    boost::shared_ptr<common::ThreadPool<BaseMedia>> pool_;
};
