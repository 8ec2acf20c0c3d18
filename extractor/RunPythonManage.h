// RunPythonManage: the extractor bridge's manager. One per process, created by the first
// instance() call and never destroyed (its three workers hold it and are never joined).
//
// Threads: workerA serves queue A (page parses, update and site-list tasks) and opens the
// other two queues when its first task has ended; workerB serves queue B (searches, at most
// one waiting), workerC queue C (download formats).
// Locks: startMutex guards threadsStarted; taskMutex guards running's changes, runningCond,
// liveTasks, waitingSearches and the path strings; siteListMutex guards the site lists;
// searchAddMutex makes "drop waiting searches, queue the new one" one step. No lock of this
// class is held while a task runs, except siteListMutex through the site-list hand-over at
// the end of the site-list task (the site-login callback fires under it); taskMutex is never
// held while a queue's lock is taken.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "extractor/PythonBaseTask.h"
#include "extractor/SearchlistUrlItem.h"
#include "global/common/helper/blocking_queue.h"
#include "global/common/helper/xthread.h"

class RunPythonManage : public boost::enable_shared_from_this<RunPythonManage> {
public:
    using TaskPtr = boost::shared_ptr<PythonBaseTask>;

    virtual ~RunPythonManage() = default;

    // Creates the manager on first use; every call makes sure the three workers run.
    static boost::shared_ptr<RunPythonManage> instance();

    // The work of checkUpdateYoutbueDl: facade start-up, paths, then the queued tasks.
    static void checkUpdateYoutbueDl(const std::string& paths);

    // paths: data root, optionally followed by '"' and the host's runtime archive path.
    void setPaths(const std::string& paths);
    // Queues the start-up tasks of queue A: the updater (YoutubeDlUpdateTask), then the
    // site-list task (id -1).
    void addUpdateTasks();

    // True when a usable bundle (a non-empty regular file) is at the CA path; otherwise the
    // CA path becomes the data folder's "cacert.pem" and the same test is made there.
    bool checkCaBundle();
    // The CA path while it names a usable bundle, else "" (transfers then use their
    // default trust). Read by every transfer, from any thread.
    std::string caBundlePath();

    int addParseTask(int id, const std::string& url, const std::string& cookies);
    int addSearchTask(int id, const std::string& keyword, const std::string& cookies);
    int addParseDownloadTask(int id, const std::string& taskJson, const std::string& param);
    void addTask(const TaskPtr& task);
    void removeTask(const TaskPtr& task);
    void cancelTask(int id);
    void clearRunFlag();

    // Folders under the data folder, each created (one level) on every call.
    std::string scriptsDir();
    std::string tmpScriptsDir();
    std::string resultsDir();
    // The data folder ("" before setPaths) and the host's runtime archive ("" when none).
    std::string rootDirectory();
    std::string pythonZip();

    // Site lists (the extractor module's getDefaultParams text) and the URL lookups.
    void parseSiteLists(const std::string& json);
    bool isSearchlistUrl(const std::string& url);
    bool isSearchMixedUlr(const std::string& url);
    bool isUrlInSupportedSites(const std::string& url);
    bool isLoginCookiesTagMatched(const std::string& url, const std::string& tag);

    // State queries for diagnostics and tests.
    bool isRunning() const { return running; }
    bool hasLiveTask(int id);
    // Workers blocked on their empty queues: each is past its run-flag check.
    int idleWorkers() const;

private:
    RunPythonManage() = default;
    void startThreads();
    static void workerA(boost::shared_ptr<RunPythonManage> self);
    static void workerB(boost::shared_ptr<RunPythonManage> self);
    static void workerC(boost::shared_ptr<RunPythonManage> self);
    void waitUntilRunning();
    static void runGuarded(const TaskPtr& task);
    // Runs the queue's tasks one after another until the run flag drops or the queue stops.
    void serve(common::helper::blocking_queue<TaskPtr>& queue);
    static std::string makeDir(const std::string& path);

    std::string rootDir GUARDED_BY(taskMutex);
    std::string pythonZipPath GUARDED_BY(taskMutex);
    std::string caPath GUARDED_BY(taskMutex);
    boost::thread_group threads;
    // Read without a lock (the workers' loops); changed under taskMutex, with runningCond.
    std::atomic<bool> running{false};
    bool threadsStarted GUARDED_BY(startMutex) = false;
    common::helper::xrecursive_mutex startMutex;
    common::helper::xrecursive_mutex taskMutex;
    common::helper::condition_variable_recursive_mutex runningCond;
    common::helper::xrecursive_mutex siteListMutex;
    common::helper::xrecursive_mutex searchAddMutex;
    std::map<int, TaskPtr> liveTasks GUARDED_BY(taskMutex);
    std::vector<int> waitingSearches GUARDED_BY(taskMutex);  // ids of the searches waiting in queue B
    common::helper::blocking_queue<TaskPtr> queueA;
    common::helper::blocking_queue<TaskPtr> queueB;
    common::helper::blocking_queue<TaskPtr> queueC;

    std::vector<boost::shared_ptr<SearchlistUrlItem>> playlistItems GUARDED_BY(siteListMutex);
    std::vector<boost::shared_ptr<SearchlistUrlItem>> mixedItems GUARDED_BY(siteListMutex);
    boost::shared_ptr<std::vector<std::string>> supportSites GUARDED_BY(siteListMutex);
    boost::shared_ptr<PairItems> cookiesTags GUARDED_BY(siteListMutex);
};
