/*
 * Keeps the state that concrete jobs share: setCancel() and setAbort() merely set flags for a
 * job's own loop to poll, and invokeCallback() does nothing when no completion was set.
 */
#include "media/BaseMedia.h"

#include "platform/platform.h"

BaseMedia::BaseMedia(int ownerTaskId) : id_(platform::epochMs()), ownerTaskId_(ownerTaskId) {}

BaseMedia::~BaseMedia() = default;

bool BaseMedia::setCancel(bool value) {
    cancel_ = value;
    return value;
}

bool BaseMedia::isCancel() { return cancel_; }

void BaseMedia::setAbort() { abort_ = true; }

void BaseMedia::setCallback(boost::function<void()> completion) { completion_ = completion; }

bool BaseMedia::isFinished() { return finished_; }

int64_t BaseMedia::getId() const { return id_; }

void BaseMedia::invokeCallback() {
    if (completion_) completion_();
}
