// A small tmpfs file system for tests that need a full disk. Mounting needs root (or the
// capability); when the mount fails, ok() is false and the test skips itself.
#pragma once

#include <string>

#include "support/ScratchDir.h"

namespace ftest {

class SmallDisk {
public:
    explicit SmallDisk(int kib);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ok() const { return mounted_; }
    const std::string& path() const { return dir_.path(); }
    std::string operator/(const std::string& rel) const { return dir_ / rel; }

private:
    ScratchDir dir_;
    bool mounted_ = false;
};

}  // namespace ftest
