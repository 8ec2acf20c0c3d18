// LameObjManage: the open PCM-to-mp3 coders by host id, and the coder pool (at most 3 at a
// time; a further coder's job waits while its chunks pile up in its queue). One per process,
// created on first use, never destroyed.
// Threads: the three exports run on host threads. Locks: lock guards coders; it is held only
// to look up or change the map, never while a coder encodes.
#pragma once

#include <boost/shared_ptr.hpp>

#include <map>

#include "global/common/helper/ThreadPool.h"
#include "global/common/helper/xthread.h"
#include "media/lame/LameObject.h"

class LameObjManage {
public:
    virtual ~LameObjManage() = default;

    static boost::shared_ptr<LameObjManage> instance();

    // Opens a coder under id (a coder still open under it is closed first); returns id.
    int beginCoder(int id, const char* path, int sampleRate, int channels, int, int);
    // 0 when the chunk was queued, -1 when no coder is open under id.
    int encodeData(int id, const void* data, int length, int timestamp);
    // Queues the end of the coder; from now on encodeData(id) is -1.
    void closeCoder(int id);
    boost::shared_ptr<LameObject> findCoder(int id);

private:
    LameObjManage();
    common::helper::xrecursive_mutex lock;
    std::map<int, boost::shared_ptr<LameObject>> coders GUARDED_BY(lock);
    boost::shared_ptr<common::ThreadPool<LameObject>> pool;
};
