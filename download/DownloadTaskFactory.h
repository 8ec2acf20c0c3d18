// DownloadTaskFactory: which task kind a downloadFile call makes, from its flags, and the
// making of it. The one place in download/ that knows every kind (hls/ and dash/ included).
// No state; any thread.
#pragma once

#include <boost/shared_ptr.hpp>

#include <string>

class DownloadTaskBase;

class DownloadTaskFactory {
public:
    enum class Kind { SingleConnection, Hls, Dash, Segmented };

    // Only the whole value FT_FLAG_SINGLE (0) is a single connection; the kind bits are read
    // from the low byte, and HLS wins when DASH is set as well; anything else is segmented.
    static Kind kindOf(int flags);
    // A new task of that kind for host id `id` (not yet handed to the manager).
    static boost::shared_ptr<DownloadTaskBase> make(int id, const std::string& url, const std::string& savePath,
                                                    bool highSpeed, int flags, int bitrate,
                                                    const std::string& backupUrls);
};
