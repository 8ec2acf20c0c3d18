/*
 * Mounts a tmpfs over the scratch folder; the destructor unmounts it before the member dir_
 * removes that folder.
 */
#include "support/SmallDisk.h"

#include <sys/mount.h>

#include <string>

namespace ftest {

SmallDisk::SmallDisk(int kib) {
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
    mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
}

}  // namespace ftest
