// The facade's development join: every ".ts" file under a folder, joined into
// "<folder>/result.mp4" on the caller's thread.
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <iostream>
#include <vector>

#include "global/common/helper/never_destroyed.h"
#include "global/common/helper/xthread.h"
#include "interface/WorkImplement.h"
#include "media/MediaManage.h"
#include "media/MergeVideos.h"

namespace fs = boost::filesystem;

namespace {

// Depth-first walk with each folder's entries in name order, so segments named in sequence
// are joined in sequence whatever order the file system lists them in.
void walk(const fs::path& folder, MergeVideos& merge, int depth) {
    if (depth > 64) return;
    boost::system::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    if (ec) std::cerr << ec.message() << std::endl;
    std::sort(entries.begin(), entries.end());
    for (const fs::path& p : entries) {
        boost::system::error_code entryEc;
        const bool isDir = fs::is_directory(p, entryEc);
        if (entryEc) {
            std::cerr << entryEc.message() << std::endl;
        } else if (isDir) {
            // A link to a folder is not walked: one to "." or an ancestor queues the same
            // segments again and again.
            if (!fs::is_symlink(p, entryEc)) walk(p, merge, depth + 1);
        } else if (p.extension().string() == ".ts") {
            merge.addFile(p.string());
        }
    }
}

}  // namespace

void WorkImplement::testVideoMerges(const std::string& folder) {
    // One join job for the process, made by the first call with that call's output path.
    // Calls are serialised: the job's queue has one consumer at a time.
    static boost::shared_ptr<MergeVideos>* job = nullptr;
    using common::helper::xrecursive_mutex;
    common::helper::xlock_guard g(
        common::helper::neverDestroyed<xrecursive_mutex>([] { return new xrecursive_mutex; }));
    MediaManage::instance();
    if (!job) job = new boost::shared_ptr<MergeVideos>(
                  boost::make_shared<MergeVideos>(-1, folder + "/result.mp4", 0));
    MergeVideos& merge = **job;
    merge.setCancel(false);

    walk(folder, merge, 0);
    merge.stop();
    merge.testMerge();
}
