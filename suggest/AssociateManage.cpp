/*
 * Queues suggestion requests, history reports and history writes on one worker and keeps the
 * recent keywords in memory. Host calls change the list at once under historyLock and then post a
 * write job with its own copy, so the file is written without that lock. The single worker keeps
 * those writes in order and lets the requests share one PerformTask. The file is read lazily, by a
 * report that finds the list empty or by the first change.
 */
#include "suggest/AssociateManage.h"

#include <json/json.h>

#include <boost/make_shared.hpp>

#include <fstream>
#include <iterator>

#include "download/http/PerformTask.h"
#include "extractor/RunPythonManage.h"
#include "global/common/helper/never_destroyed.h"
#include "global/common/helper/text_helpers.h"
#include "interface/EngineParts.h"
#include "suggest/Associate.h"
#include "suggest/AssociateHistory.h"
#include "suggest/AssociateHistorySave.h"

AssociateManage::AssociateManage() : pool(boost::make_shared<common::ThreadPool<AssociateBase>>(1)) {}

AssociateManage::~AssociateManage() { pool->stop(); }

boost::shared_ptr<AssociateManage> AssociateManage::instance() {
    // Never destroyed: the worker is never joined and may outlive static destruction.
    return common::helper::neverDestroyedShared<AssociateManage>([] { return new AssociateManage; });
}

int AssociateManage::associateNew(const char* keyword) {
    const int id = EngineParts::get().newId();
    // The worker may fire the callback before this function returns, so the host can meet the id
    // there first.
    instance()->associate(id, keyword);
    return id;
}

int AssociateManage::associateHistoryNew() {
    const int id = EngineParts::get().newId();
    instance()->associateHistory(id);
    return id;
}

void AssociateManage::post(const boost::shared_ptr<AssociateBase>& job) {
    // No exception may end the one worker.
    pool->addTask([job] {
        try {
            job->run();
        } catch (...) {
        }
    }, -1, job);
}

void AssociateManage::associate(int id, const char* keyword) {
    boost::shared_ptr<PerformTask> request;
    {
        // Keeps two host threads from each creating a PerformTask. The lock does not cover its
        // use, which relies on there being one worker.
        common::helper::xlock_guard g(requestLock);
        if (!suggestRequest) suggestRequest = boost::make_shared<PerformTask>(-1);
        request = suggestRequest;
    }
    auto job = boost::make_shared<Associate>(request);
    job->setId(id);
    job->setKeyword(keyword);
    // Has to come before post(), or it would drop the new job as well. The ids of dropped requests
    // get no callback.
    pool->clearPending();
    post(job);
}

void AssociateManage::associateHistory(int id) {
    auto job = boost::make_shared<AssociateHistory>(this, historyFilePath());
    job->setId(id);
    post(job);
}

void AssociateManage::loadBeforeChange() {
    if (loadedForChange) return;
    // Set before the load, so changes consult the file at most once whatever the load returns.
    // Without the flag, a list just emptied by eraseHistory could be refilled from a file whose
    // rewrite is still waiting.
    loadedForChange = true;
    if (!history.empty()) return;  // a report already loaded it
    loadHistoryFile(historyFilePath(), history);
}

// The job copies the list here, while the caller still holds historyLock, so writes are queued in
// the order of the changes they record.
void AssociateManage::postSave() { post(boost::make_shared<AssociateHistorySave>(historyFilePath(), history)); }

bool AssociateManage::historyForReport(const std::string& path, std::vector<std::string>& out) {
    common::helper::xlock_guard g(historyLock);
    if (history.empty()) {
        if (!loadHistoryFile(path, history)) return false;
    } else if (history.size() > kMaxEntries) {
        history.resize(kMaxEntries);
    }
    // A copy, so the worker can build its report after the lock is released while host threads
    // change the list.
    out = history;
    return true;
}

void AssociateManage::saveHistory(const char* keyword) {
    const std::string word = keyword ? keyword : "";
    common::helper::xlock_guard g(historyLock);
    loadBeforeChange();
    // A repeated keyword moves to the front instead of appearing twice: saving "a" into [b, a, c]
    // gives [a, b, c]. The loop must end after the erase, which invalidates the iterator.
    for (auto it = history.begin(); it != history.end(); ++it) {
        if (iequals(*it, word)) {
            history.erase(it);
            break;
        }
    }
    history.insert(history.begin(), word);
    // A new word in a full list of 6 makes 7, and the oldest, at the back, falls off.
    if (history.size() > kMaxEntries) history.resize(kMaxEntries);
    postSave();
}

void AssociateManage::eraseHistory(const char* keyword) {
    const std::string word = keyword ? keyword : "";
    common::helper::xlock_guard g(historyLock);
    loadBeforeChange();
    for (auto it = history.begin(); it != history.end(); ++it) {
        // Needs an exact match, unlike saveHistory, which compares with iequals. When nothing
        // matches, no write is posted.
        if (*it == word) {
            history.erase(it);
            postSave();
            return;
        }
    }
}

// The parts are joined without a separator, so resultsDir() has to end with one.
std::string AssociateManage::historyFilePath() { return RunPythonManage::instance()->resultsDir() + "history.txt"; }

void AssociateManage::stop() { pool->stop(); }

bool AssociateManage::loadHistoryFile(const std::string& path, std::vector<std::string>& list) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened yields no characters and ends here like an empty one.
    if (text.empty()) return true;
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(text, root)) return false;
    if (!root.isArray()) return true;
    for (const Json::Value& item : root) {
        // Counts what the list held before the call as well, so the limit applies to the whole
        // list.
        if (list.size() >= kMaxEntries) break;
        if (item.isString()) list.push_back(item.asString());
    }
    return true;
}

namespace {

// Lets the shutdown code stop the worker through EngineParts. The call creates the manager if
// nothing has used it yet, so a later first use finds the pool already stopped.
FT_REGISTER_ENGINE_PART([](EngineParts& p) { p.stopSuggestions = [] { AssociateManage::instance()->stop(); }; });

}  // namespace
