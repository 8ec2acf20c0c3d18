// WorkImplement: the facade behind the exports. One per process, created by the first
// instance() call, which then runs start-up on that thread; never destroyed.
// Threads: the query thread (one) and the request pool (at most 10).
// Locks: idLock guards nextId_, startLock the start-up. startLock is held through the whole
// start-up, which creates the media and download managers (their pools, the download
// manager's start lock and thread) and the query thread; afterwards every instance() call
// takes it briefly, also from engine threads that hold locks of their own. idLock takes
// nothing under it. No callback runs under either. The proxy setting is kept, under its own
// lock, by ProxySetting (download/http), which the engine reads.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <string>

#include "global/common/helper/ThreadPool.h"
#include "global/common/helper/blocking_queue.h"
#include "global/common/helper/xthread.h"

class WorkImplement : public boost::enable_shared_from_this<WorkImplement> {
public:
    struct FileQueryParam {
        int id = 0;
        std::string path;  // kept, never read: every query is answered with zeros
    };
    struct RequestServerInfo {
        int id = 0;
        std::string url;
        std::string data;
        bool post = false;
    };

    virtual ~WorkImplement() = default;

    static boost::shared_ptr<WorkImplement> instance();

    int newId();
    bool isRunning() const { return running_; }

    // The process-wide proxy setting (ProxySetting::current), for every transfer and
    // extractor task made afterwards and every request sent afterwards.
    void setProxyServer(const std::string& proxy, const std::string& proxyUserPwd);
    void getProxy(std::string& proxy, std::string& proxyUserPwd);
    // A proxy text fit for the debug log: any user:password part is cut out.
    static std::string redactProxy(const std::string& proxy);

    int queryFileDownloadedInformation(const std::string& path);
    int performRemoteUrl(const std::string& url, const std::string& data, bool post);
    void terminationAll();

    // Work of exports that other subsystems implement (in interface/WorkImplement*.cpp).
    int downloadFile(const std::string& url, const std::string& savePath, bool highSpeed,
                     int flags, int bitrate, const std::string& backupUrls);
    void cancelDownoad(int id);
    // The download control exports, carried out by the download manager.
    void pauseDownload(int id);
    void goonDownload(int id);
    void stopDownload(int id);
    void setHightSpeedDownload(int id, int on);
    void setDownloadTask(int count);
    int parseUrl(int filetype, const std::string& sourceUrl, int quality,
                 const std::string& subtitleFormat, const std::string& subtitleLan,
                 const std::string& savelocation, const std::string& cookiesfile,
                 bool usehightquality, const std::string& param);
    int requestFromRemoteWwebServer(const std::string& request, const std::string& cookiesfile);
    int parseUtubedlUrl(const std::string& url, const std::string& cookies);
    int search(const std::string& keyword, const std::string& cookies);
    void testVideoMerges(const std::string& folder);

    // File operations (common::helper::file_ops does the work): no instance state, never
    // throw, report only as stated.
    static void renamefile(const std::string& from, const std::string& to);
    static void deletefile(const std::string& path);
    static void renamefileUtf8(const std::string& from, const std::string& to);
    static bool movefile(const std::string& file, const std::string& folder);
    // True when every file was copied and the source removed (the export drops it).
    static bool movedir(const std::string& from, const std::string& to);
    // The export unzipfile: the archive into its own folder; no start-up, result dropped.
    static void unzipfile(const std::string& zipPath);
    // The export's size: 0 on failure and for files of 2 GiB or more.
    static int getfilesize(const char* path);
    // Internal callers: the full size, or -1 when the file cannot be queried.
    static int64_t getfilesize64(const std::string& path);

    // RSA with the configured key pair (PKCS#1 v1.5): out gets the result up to its first
    // zero byte, "" on failure; at most the modulus size + 1 bytes are written.
    static void rsaEncrypt(const char* in, char* out);
    static void rsaDecrypt(const char* in, char* out);

    // Owner key for the request pool (its jobs carry no owner).
    int64_t getPoolKey() const { return 0; }

private:
    WorkImplement();
    void startup();
    // The query thread, once (start-up's last step).
    void start() REQUIRES(startLock_);
    void termination();
    static void queryThread(boost::shared_ptr<WorkImplement> self);
    static void performWorker(boost::shared_ptr<WorkImplement> self);

    std::atomic<bool> running_{false};
    bool initialized_ GUARDED_BY(startLock_) = false;
    int nextId_ GUARDED_BY(idLock_) = 1;
    common::helper::xrecursive_mutex idLock_;
    common::helper::xrecursive_mutex startLock_;
    boost::thread_group threads_;
    common::helper::blocking_queue<boost::shared_ptr<FileQueryParam>> queryQueue_;
    common::helper::blocking_queue<boost::shared_ptr<RequestServerInfo>> requestQueue_;
    boost::shared_ptr<common::ThreadPool<WorkImplement>> pool_;
};

void toForwardSlashes(std::string& text);
