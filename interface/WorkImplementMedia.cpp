// The facade's development join: every ".ts" file under a folder, joined into
// "<folder>/result.mp4" on the caller's thread.
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <iostream>

#include "global/common/helper/xthread.h"
#include "interface/WorkImplement.h"
#include "media/MediaManage.h"
#include "media/MergeVideos.h"

namespace fs = boost::filesystem;

void WorkImplement::testVideoMerges(const std::string& folder) {
    // One join job for the process, made by the first call with that call's output path.
    // Calls are serialised: the job's queue has one consumer at a time.
    static common::helper::xrecursive_mutex* lock = new common::helper::xrecursive_mutex;
    static boost::shared_ptr<MergeVideos>* job = nullptr;
    common::helper::xlock_guard g(*lock);
    MediaManage::instance();
    if (!job) job = new boost::shared_ptr<MergeVideos>(
                  boost::make_shared<MergeVideos>(-1, folder + "/result.mp4", 0));
    MergeVideos& merge = **job;
    merge.setCancel(false);

    boost::system::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    if (ec) std::cerr << ec.message() << std::endl;
    int errors = 0;
    while (!ec && it != end) {
        boost::system::error_code entryEc;
        const bool isDir = fs::is_directory(it->path(), entryEc);
        if (entryEc) {
            std::cerr << entryEc.message() << std::endl;
        } else if (!isDir && it->path().extension().string() == ".ts") {
            merge.addFile(it->path().string());
        }
        it.increment(ec);
        if (ec) {
            // An entry that cannot be entered is reported and passed over.
            std::cerr << ec.message() << std::endl;
            if (++errors > 1000 || it == end) break;
            ec.clear();
            it.pop(ec);
        }
    }
    merge.stop();
    merge.testMerge();
}
