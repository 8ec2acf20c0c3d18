/*
 * Runs the extractor's tasks on three worker threads fed by three queues, and keeps the paths
 * those tasks work with. A request fills in its task, lists it in liveTasks under its id and
 * pushes it to a queue; a worker takes it, runs it with exceptions caught and drops the listing,
 * which is what cancelTask looks up. Searches differ: a new one displaces the waiting one, and the
 * listing goes when the search is taken, not when it ends. Queues B and C are not served until the
 * first task of queue A has ended. setPaths has to come before the folder calls, which append to
 * its result.
 */
#include "global/common/helper/never_destroyed.h"
#include "extractor/RunPythonManage.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/bind/bind.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <exception>

#include "download/http/ProxySetting.h"
#include "extractor/YoutubeDlUpdateTask.h"
#include "extractor/YoutubePythonTask.h"
#include "global/common/helper/debug_log.h"
#include "interface/EngineParts.h"
#include "platform/platform.h"

namespace fs = boost::filesystem;

namespace {

// Folder names end in a slash because callers append file names directly. The staging prefix goes
// in front of the scripts name, giving "tmp_youtubedl3/" beside "youtubedl3/".
const char kScripts[] = "youtubedl3/";
const char kStagingPrefix[] = "tmp_";
const char kResults[] = "results/";
const char kCaFile[] = "cacert.pem";

// A CA bundle is a regular file with content; a folder or an empty file is none.
bool usableBundle(const std::string& path) {
    if (path.empty()) return false;
    boost::system::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) return false;
    auto size = fs::file_size(path, ec);
    // On failure file_size returns the largest unsigned value, which would pass the size test, so
    // the error code is checked first.
    return !ec && size > 0;
}

}  // namespace

boost::shared_ptr<RunPythonManage> RunPythonManage::instance() {
    const auto& inst =
        common::helper::neverDestroyedShared<RunPythonManage>([] { return new RunPythonManage; });
    // Kept out of the constructor: startThreads calls shared_from_this, which needs a shared_ptr
    // that already owns the object.
    inst->startThreads();
    return inst;
}

void RunPythonManage::startThreads() {
    common::helper::xlock_guard g(startMutex);
    if (threadsStarted) return;
    threadsStarted = true;
    auto self = shared_from_this();
    threads.create_thread(boost::bind(&RunPythonManage::workerA, self));
    threads.create_thread(boost::bind(&RunPythonManage::workerB, self));
    threads.create_thread(boost::bind(&RunPythonManage::workerC, self));
}

void RunPythonManage::checkUpdateYoutbueDl(const std::string& paths) {
    EngineParts::get().startFacade();
    auto self = instance();
    // With no root there is no data folder to lay out: "/" + ".quenby/" would land at the
    // top of the file system.
    std::vector<std::string> pieces;
    boost::split(pieces, paths, [](char c) { return c == '"'; });
    // Refuses an empty string and one with an empty root before the quote: "/app/py.zip with a
    // leading quote splits into an empty piece and the archive path.
    if (paths.empty() || (pieces.size() == 2 && pieces[0].empty())) {
        debugLog("checkUpdateYoutbueDl: no data root given");
        return;
    }
    self->setPaths(paths);
    self->addUpdateTasks();
}

void RunPythonManage::setPaths(const std::string& paths) {
    std::vector<std::string> pieces;
    boost::split(pieces, paths, [](char c) { return c == '"'; });
    std::string root;
    {
        common::helper::xlock_guard g(taskMutex);
        // With root /data and archive /app/py.zip, the data folder becomes /data/.quenby/ and the
        // CA path /app/cacert.pem. A plain root leaves the archive and CA paths as they were.
        if (pieces.size() == 2) {
            rootDir = pieces[0];
            pythonZipPath = pieces[1];
            size_t slash = pieces[1].rfind('/');
            caPath = (slash == std::string::npos ? pieces[1] : pieces[1].substr(0, slash)) +
                     "/" + kCaFile;
        } else {
            rootDir = paths;
        }
        if (rootDir.empty() || rootDir.back() != '/') rootDir += "/";
        rootDir += ".quenby/";
        root = rootDir;
    }
    makeDir(root);
}

void RunPythonManage::addUpdateTasks() {
    // The update first (its construction may start an installed runtime on this thread),
    // then the site lists, which need the installed scripts.
    queueA.push(boost::make_shared<YoutubeDlUpdateTask>(rootDirectory()));
    // Neither task goes through addTask, so cancelTask finds no listing for them.
    queueA.push(boost::make_shared<YoutubePythonTask>(-1));
}

bool RunPythonManage::checkCaBundle() {
    common::helper::xlock_guard g(taskMutex);
    if (usableBundle(caPath)) return true;
    // The switch stays in force even when this returns false: the updater then downloads a bundle
    // to this very place, and caBundlePath finds it there without another call.
    caPath = rootDir + kCaFile;
    return usableBundle(caPath);
}

std::string RunPythonManage::caBundlePath() {
    std::string path;
    {
        common::helper::xlock_guard g(taskMutex);
        // Only the copy is made under the lock; the file checks below run outside it, so a slow
        // disk does not hold up the other users of taskMutex.
        path = caPath;
    }
    return usableBundle(path) ? path : std::string();
}

int RunPythonManage::addParseTask(int id, const std::string& url, const std::string& cookies) {
    auto task = boost::make_shared<YoutubePythonTask>(id, ProxySetting::current());
    task->setPageRequest(url, cookies);
    // Listed before it is queued. The other way round, a worker could finish the task and call
    // removeTask first, and the late listing would then stay behind.
    addTask(task);
    queueA.push(task);
    return id;
}

int RunPythonManage::addSearchTask(int id, const std::string& keyword,
                                   const std::string& cookies) {
    auto task = boost::make_shared<YoutubePythonTask>(id, ProxySetting::current());
    task->setSearch(true);
    task->setPageRequest(keyword, cookies);
    addTask(task);
    // Only the newest search waits: the ones still queued end without a callback. Worker B
    // accounts for a search it takes under the queue's lock, so each waiting search is
    // dropped here or run there, never both.
    common::helper::xlock_guard add(searchAddMutex);
    // Cleared before taskMutex is taken, and the push below comes after its release. Worker B
    // takes queue B's lock first and taskMutex second, so nesting them the other way here could
    // deadlock.
    queueB.clear();
    {
        common::helper::xlock_guard g(taskMutex);
        for (int waiting : waitingSearches) {
            // The new search is already listed. If it reuses the id of a waiting one, say 7 after
            // 7, the entry now holds the new task and must stay; with 7 after 6, entry 6 is
            // erased.
            auto it = liveTasks.find(waiting);
            if (it != liveTasks.end() && it->second != task) liveTasks.erase(it);
        }
        waitingSearches.assign(1, id);
    }
    queueB.push(task);
    return id;
}

int RunPythonManage::addParseDownloadTask(int id, const std::string& taskJson,
                                          const std::string& param) {
    auto task = boost::make_shared<YoutubePythonTask>(id, ProxySetting::current());
    task->setFormatRequest(taskJson, param);
    addTask(task);
    queueC.push(task);
    return id;
}

void RunPythonManage::addTask(const TaskPtr& task) {
    auto yt = boost::dynamic_pointer_cast<YoutubePythonTask>(task);
    if (!yt) return;
    common::helper::xlock_guard g(taskMutex);
    liveTasks[yt->id()] = task;
}

void RunPythonManage::removeTask(const TaskPtr& task) {
    auto yt = boost::dynamic_pointer_cast<YoutubePythonTask>(task);
    if (!yt) return;
    common::helper::xlock_guard g(taskMutex);
    auto it = liveTasks.find(yt->id());
    // The pointer is compared as well as the id: a newer task may have been listed under the same
    // id while this one ran, and it must remain cancellable.
    if (it != liveTasks.end() && it->second == task) liveTasks.erase(it);
}

void RunPythonManage::cancelTask(int id) {
    common::helper::xlock_guard g(taskMutex);
    auto it = liveTasks.find(id);
    if (it == liveTasks.end()) return;
    // Called with taskMutex held, so cancel() must not wait for a worker that needs this lock to
    // finish its task.
    if (auto yt = boost::dynamic_pointer_cast<YoutubePythonTask>(it->second)) yt->cancel();
}

void RunPythonManage::clearRunFlag() {
    common::helper::xlock_guard g(taskMutex);
    // Nothing is woken here. A worker blocked on its empty queue has passed its flag check, so it
    // still runs the next task it gets before it leaves its loop.
    running = false;
}

bool RunPythonManage::hasLiveTask(int id) {
    common::helper::xlock_guard g(taskMutex);
    return liveTasks.count(id) > 0;
}

int RunPythonManage::idleWorkers() const {
    return int(queueA.waiting() + queueB.waiting() + queueC.waiting());
}

std::string RunPythonManage::makeDir(const std::string& path) {
    boost::system::error_code ec;
    // Creates one level only, so the parent must exist. An error is dropped and the path returned
    // regardless; callers learn of a missing folder when they use it.
    fs::create_directory(path, ec);
    return path;
}

std::string RunPythonManage::scriptsDir() { return makeDir(rootDirectory() + kScripts); }
std::string RunPythonManage::tmpScriptsDir() {
    return makeDir(rootDirectory() + kStagingPrefix + kScripts);
}
std::string RunPythonManage::resultsDir() { return makeDir(rootDirectory() + kResults); }

std::string RunPythonManage::rootDirectory() {
    common::helper::xlock_guard g(taskMutex);
    return rootDir;
}

std::string RunPythonManage::pythonZip() {
    common::helper::xlock_guard g(taskMutex);
    return pythonZipPath;
}

void RunPythonManage::runGuarded(const TaskPtr& task) {
    // A task never ends its worker: whatever it throws is logged and the loop goes on.
    try {
        if (task) task->run();
    } catch (const std::exception& e) {
        debugLog(std::string("extractor task failed: ") + e.what());
    } catch (...) {
        debugLog("extractor task failed");
    }
}

void RunPythonManage::waitUntilRunning() {
    // The flag is raised under this same mutex, so the notification cannot slip in between the
    // test and the wait. The loop also covers spurious wake-ups.
    common::helper::xlock_guard g(taskMutex);
    while (!running) runningCond.wait(taskMutex);
}

void RunPythonManage::workerA(boost::shared_ptr<RunPythonManage> self) {
    platform::blockSigpipe();
    TaskPtr first;
    if (self->queueA.take(first)) {
        runGuarded(first);
        self->removeTask(first);
    }
    // This local lives as long as the thread, so without the reset the finished first task would
    // be kept in memory while the worker serves its queue.
    first.reset();
    {
        common::helper::xlock_guard g(self->taskMutex);
        // Reached also when the first task threw, since runGuarded swallows it, or when take
        // returned nothing; otherwise workers B and C would wait on.
        self->running = true;
        self->runningCond.notify_all();
    }
    self->serve(self->queueA);
}

void RunPythonManage::workerB(boost::shared_ptr<RunPythonManage> self) {
    platform::blockSigpipe();
    self->waitUntilRunning();
    while (self->running) {
        TaskPtr task;
        // The hook drops the listing at the moment of taking, so no removeTask follows the run.
        // The pointer test keeps a newer search that was listed under the same id.
        bool taken = self->queueB.take(task, [&] {
            // Under queue B's lock: a search once taken is neither waiting nor cancellable.
            auto yt = boost::dynamic_pointer_cast<YoutubePythonTask>(task);
            if (!yt) return;
            common::helper::xlock_guard g(self->taskMutex);
            auto& w = self->waitingSearches;
            w.erase(std::remove(w.begin(), w.end(), yt->id()), w.end());
            auto it = self->liveTasks.find(yt->id());
            if (it != self->liveTasks.end() && it->second == task) self->liveTasks.erase(it);
        });
        if (!taken) return;
        runGuarded(task);
    }
}

void RunPythonManage::workerC(boost::shared_ptr<RunPythonManage> self) {
    platform::blockSigpipe();
    self->waitUntilRunning();
    self->serve(self->queueC);
}

void RunPythonManage::serve(common::helper::blocking_queue<TaskPtr>& queue) {
    while (running) {
        // Declared inside the loop so that a worker blocked in take holds no finished task.
        TaskPtr task;
        if (!queue.take(task)) return;
        runGuarded(task);
        removeTask(task);
    }
}

// The bridge's entries for the other subsystems. Kept in this file so that every binary
// that uses the manager also carries them.
FT_REGISTER_ENGINE_PART([](EngineParts& p) {
    // The entries look up the manager when they are called, not when they are registered, so
    // registering creates no manager and starts no threads.
    p.caBundlePath = [] { return RunPythonManage::instance()->caBundlePath(); };
    p.clearExtractorRunFlag = [] { RunPythonManage::instance()->clearRunFlag(); };
    p.cancelExtractorTask = [](int id) { RunPythonManage::instance()->cancelTask(id); };
});
