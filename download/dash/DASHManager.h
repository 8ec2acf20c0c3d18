// dash::IDASHManager / dash::DASHManager: the entries that turn a manifest into its
// object model, from a file or from text held in memory.
//
// Ownership: the caller owns every IMPD returned. The manager keeps no state between
// calls, so one manager may be shared by tasks that parse at the same time.
#pragma once

#include "download/dash/IMPD.h"

namespace dash {

class IDASHManager {
public:
    virtual ~IDASHManager() = default;
    // Null when the file is not a manifest.
    virtual mpd::IMPD* Open(const char* path) = 0;
    // The same for length bytes at buffer (read only during the call); a trailing NUL is
    // allowed. Null when the text is not a well-formed manifest.
    virtual mpd::IMPD* OpenFromMemory(const char* buffer, int length) = 0;
    virtual void Delete() = 0;
};

class DASHManager : public IDASHManager {
public:
    mpd::IMPD* Open(const char* path) override;
    mpd::IMPD* OpenFromMemory(const char* buffer, int length) override;
    void Delete() override { delete this; }
};

}  // namespace dash
