// AssociateManage: the suggestion manager. One per process, created on first use (the four
// suggestion and history exports, or terminationAll) and never destroyed.
// Threads: one pool worker runs every suggestion request, history report and history write,
// one at a time in posting order; the host's threads post them.
// Locks: historyLock guards history (host threads and the worker); requestLock guards the
// creation of the shared suggestRequest; the pool's queue has its own lock.
#pragma once

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

#include "global/common/helper/ThreadPool.h"
#include "global/common/helper/xthread.h"
#include "suggest/AssociateBase.h"

class PerformTask;

class AssociateManage {
public:
    static constexpr size_t kMaxEntries = 6;

    virtual ~AssociateManage();

    static boost::shared_ptr<AssociateManage> instance();

    // The export's work: draws an id from the facade, then associate(id, keyword).
    static int associateNew(const char* keyword);
    static int associateHistoryNew();

    // Drops every job still waiting, then posts a suggestion request for keyword.
    void associate(int id, const char* keyword);
    // Posts a history report (waiting jobs stay).
    void associateHistory(int id);
    // Change the list at once and post a rewrite of the file.
    void saveHistory(const char* keyword);
    void eraseHistory(const char* keyword);
    // The results folder's "history.txt" (the folder is created on every call).
    std::string historyFilePath();
    // Stops the worker for good: waiting jobs are abandoned, later ones never run.
    void stop();

    // Reads the history file into list (strings only, at most kMaxEntries, at its back).
    // A missing or empty file is no entries; false when the text is not JSON.
    static bool loadHistoryFile(const std::string& path, std::vector<std::string>& list);

    // The list a history report sends, into out: the list as it is, or (while it is empty)
    // what the file at path holds, which then becomes the list. False, with nothing loaded,
    // when the file is not JSON (no answer then).
    bool historyForReport(const std::string& path, std::vector<std::string>& out);

private:
    AssociateManage();
    void post(const boost::shared_ptr<AssociateBase>& job);
    // Before the first save or erase changes the list, it takes what the file holds, so a
    // save on a fresh start keeps the stored keywords.
    void loadBeforeChange() REQUIRES(historyLock);
    // Posts a rewrite of the file with the list as it is now.
    void postSave() REQUIRES(historyLock);

    boost::shared_ptr<common::ThreadPool<AssociateBase>> pool;
    boost::shared_ptr<PerformTask> suggestRequest GUARDED_BY(requestLock);
    common::helper::xrecursive_mutex requestLock;
    common::helper::xrecursive_mutex historyLock;
    // Newest first, at most kMaxEntries.
    std::vector<std::string> history GUARDED_BY(historyLock);
    bool loadedForChange GUARDED_BY(historyLock) = false;
};
