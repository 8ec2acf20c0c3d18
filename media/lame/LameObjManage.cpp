/*
 * Hands PCM from the caller to LameObject coders that run as pool jobs. beginCoder registers a
 * coder and schedules its encodeRun, encodeData queues chunks for that job, and closeCoder queues
 * an end chunk that makes it flush and finish. The map and the job share ownership, so a coder
 * dropped from the map still works off its queue.
 */
#include "media/lame/LameObjManage.h"

#include <boost/make_shared.hpp>

#include <cstring>

#include "global/common/helper/never_destroyed.h"

LameObjManage::LameObjManage() : pool(boost::make_shared<common::ThreadPool<LameObject>>(3)) {}

boost::shared_ptr<LameObjManage> LameObjManage::instance() {
    // Never destroyed: coder threads are never joined.
    return common::helper::neverDestroyedShared<LameObjManage>([] { return new LameObjManage; });
}

namespace {
boost::shared_ptr<LameObject::PcmBuffer> endChunk() {
    auto chunk = boost::make_shared<LameObject::PcmBuffer>();
    chunk->end = true;
    return chunk;
}
}  // namespace

int LameObjManage::beginCoder(int id, const char* path, int sampleRate, int channels, int, int) {
    auto coder = boost::make_shared<LameObject>(id, path ? path : "", sampleRate, channels);
    common::helper::xlock_guard g(lock);
    // A coder left open under this id could never be fed or closed again: end it now.
    auto old = coders.find(id);
    if (old != coders.end()) old->second->push(endChunk());
    coders[id] = coder;
    // No exception may end a coder thread (and with it the process).
    pool->addTask([coder] {
        try {
            coder->encodeRun();
        } catch (...) {
        }
    }, -1, coder);
    // Set-up runs later, inside the job, so an unusable path or channel count still returns id
    // here.
    return id;
}

boost::shared_ptr<LameObject> LameObjManage::findCoder(int id) {
    common::helper::xlock_guard g(lock);
    auto it = coders.find(id);
    return it == coders.end() ? boost::shared_ptr<LameObject>() : it->second;
}

int LameObjManage::encodeData(int id, const void* data, int length, int timestamp) {
    auto coder = findCoder(id);
    if (!coder) return -1;
    auto chunk = boost::make_shared<LameObject::PcmBuffer>();
    // Copied, so the caller may reuse its buffer at once; null data or a length of 0 still queues
    // a chunk, carrying only its timestamp.
    if (data && length > 0) {
        chunk->data.reset(new char[length]);
        std::memcpy(chunk->data.get(), data, size_t(length));
        chunk->length = length;
    }
    chunk->timestamp = timestamp;
    coder->push(chunk);
    return 0;
}

void LameObjManage::closeCoder(int id) {
    common::helper::xlock_guard g(lock);
    auto it = coders.find(id);
    if (it == coders.end()) return;
    // Goes in behind the PCM already waiting, which is therefore encoded first.
    it->second->push(endChunk());
    coders.erase(it);
}
