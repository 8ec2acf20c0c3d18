// FunCallback: the process-wide table of the 16 host callbacks.
// Created on first use (setter or firer), never destroyed; creating it starts nothing.
// One lock guards the slots; a firer reads its slot under it and calls the host after
// releasing it. Empty slots are skipped. Texts passed to callbacks live only for the call.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>

#include "global/common/helper/xthread.h"
#include "interface/ferrotune_callbacks.h"


// Routes events from the code that raises them to function pointers the host registers, one slot
// per kind of event. Registration and firing meet in two private templates, set and get, which
// take a pointer to a Slots member, so every setter and firer shares the same locking. The host's
// function runs on the firing thread with the lock already dropped, so it may register or fire
// again from inside. A pointer already read is still called if its slot is emptied meanwhile, so
// the host's function must stay callable for a while after it is unregistered. A new event needs a
// slot, a setter and a firer.
class FunCallback {
public:
    static boost::shared_ptr<FunCallback> instance();

    // Setters: replace the slot; null empties it.
    void setDownloadingCallback(DownloadingCallback fn) { set(&Slots::downloadingCallback, fn); }
    void setDownloadBeginCallback(DownloadBeginCallback fn) { set(&Slots::downloadBeginCallback, fn); }
    void setDownloadDoneCallback(DownloadDoneCallback fn) { set(&Slots::downloadDoneCallback, fn); }
    void setDownloadOperateStateCallback(DownloadOperateStateCallback fn) {
        set(&Slots::downloadOperateStateCallback, fn);
    }
    void setConvertProgressCallback(ConvertProgressCallback fn) { set(&Slots::convertProgressCallback, fn); }
    void setQueryDownloadedInfoCallback(QueryDownloadedInfoCallback fn) {
        set(&Slots::queryDownloadedInfoCallback, fn);
    }
    void setRequestFromRemoteWwebServerCallback(RequestFromRemoteWwebServerCallback fn) {
        set(&Slots::requestFromRemoteWwebServerCallback, fn);
    }
    void setMp3ConvertProgressCallback(Mp3ConvertProgressCallback fn) {
        set(&Slots::mp3ConvertProgressCallback, fn);
    }
    void setParseUtubedlUrlCallback(ParseUtubedlUrlCallback fn) { set(&Slots::parseUtubedlUrlCallback, fn); }
    void setPerformRemoteUrlCallback(PerformRemoteUrlCallback fn) {
        set(&Slots::performRemoteUrlCallback, fn);
    }
    void setSearchResultCallback(SearchResultCallback fn) { set(&Slots::searchResultCallback, fn); }
    void setAssociateCallback(AssociateCallback fn) { set(&Slots::associateCallback, fn); }
    void setAssociateHistoryCallback(AssociateHistoryCallback fn) {
        set(&Slots::associateHistoryCallback, fn);
    }
    void setConvertSubtitleToLyricsCallback(ConvertSubtitleToLyricsCallback fn) {
        set(&Slots::convertSubtitleToLyricsCallback, fn);
    }
    void setConvertVideoToMp3Callback(ConvertVideoToMp3Callback fn) {
        set(&Slots::convertVideoToMp3Callback, fn);
    }
    void setSitesLoginUrlInfoCallback(SitesLoginUrlInfoCallback fn) {
        set(&Slots::sitesLoginUrlInfoCallback, fn);
    }

    // Firers: call the host if its slot is set.
    void fireDownloading(int id, int groupIndex, int64_t totalSize, int64_t groupSize,
                         int64_t groupWritten, int speed) {
        // One copy serves both the test and the call. Reading the slot twice could test a set
        // pointer and then call one that another thread has just emptied. The sizes are 64-bit, so
        // totals past 2 GiB arrive unchanged.
        if (auto fn = get(&Slots::downloadingCallback)) fn(id, groupIndex, totalSize, groupSize, groupWritten, speed);
    }
    void fireDownloadBegin(int id, int status, int64_t size) {
        if (auto fn = get(&Slots::downloadBeginCallback)) fn(id, status, size);
    }
    void fireDownloadDone(int id, int threadIndex) {
        if (auto fn = get(&Slots::downloadDoneCallback)) fn(id, threadIndex);
    }
    void fireDownloadOperateState(int id, int state) {
        if (auto fn = get(&Slots::downloadOperateStateCallback)) fn(id, state);
    }
    void fireConvertProgress(int id, int kind, int percent) {
        if (auto fn = get(&Slots::convertProgressCallback)) fn(id, kind, percent);
    }
    void fireQueryDownloadedInfo(int id, int a, int b, int c, int d) {
        // WorkImplement::queryThread passes 0 for all four numbers; the id ties the answer to the
        // value queryFileDownloadedInformation returned.
        if (auto fn = get(&Slots::queryDownloadedInfoCallback)) fn(id, a, b, c, d);
    }
    void fireRequestFromRemoteWwebServer(int id, int code, const char* text) {
        // A null text becomes "", so the host can read the argument as a C string without testing
        // it; the other firers that carry text do the same.
        if (auto fn = get(&Slots::requestFromRemoteWwebServerCallback)) fn(id, code, text ? text : "");
    }
    void fireMp3ConvertProgress(int id, int value) {
        if (auto fn = get(&Slots::mp3ConvertProgressCallback)) fn(id, value);
    }
    void fireParseUtubedlUrl(int id, int code, const char* text) {
        if (auto fn = get(&Slots::parseUtubedlUrlCallback)) fn(id, code, text ? text : "");
    }
    void firePerformRemoteUrl(int id, int status, const char* body) {
        // performWorker passes the c_str() of a local string, so the host must copy what it wants
        // to keep before returning. No length goes along: a body of "ab", a zero byte and "cd"
        // reads as "ab" to C string code.
        if (auto fn = get(&Slots::performRemoteUrlCallback)) fn(id, status, body ? body : "");
    }
    void fireSearchResult(int id, int code, const char* text) {
        if (auto fn = get(&Slots::searchResultCallback)) fn(id, code, text ? text : "");
    }
    void fireAssociate(int id, const char* json) {
        if (auto fn = get(&Slots::associateCallback)) fn(id, json ? json : "");
    }
    void fireAssociateHistory(int id, const char* json) {
        if (auto fn = get(&Slots::associateHistoryCallback)) fn(id, json ? json : "");
    }
    void fireConvertSubtitleToLyrics(int id, const char* path) {
        if (auto fn = get(&Slots::convertSubtitleToLyricsCallback)) fn(id, path ? path : "");
    }
    void fireConvertVideoToMp3(int id, const char* path) {
        if (auto fn = get(&Slots::convertVideoToMp3Callback)) fn(id, path ? path : "");
    }
    void fireSitesLoginUrlInfo(const char* json) {
        // Unlike the other callbacks, this one carries no id, so the host cannot match the text to
        // a numbered request.
        if (auto fn = get(&Slots::sitesLoginUrlInfoCallback)) fn(json ? json : "");
    }

private:
    FunCallback() = default;

    // The 16 slots, in the table's order.
    struct Slots {
        // The null defaults make an event fired before the host has registered anything a skipped
        // call instead of a jump through an indeterminate pointer.
        DownloadingCallback downloadingCallback = nullptr;
        DownloadBeginCallback downloadBeginCallback = nullptr;
        DownloadDoneCallback downloadDoneCallback = nullptr;
        DownloadOperateStateCallback downloadOperateStateCallback = nullptr;
        ConvertProgressCallback convertProgressCallback = nullptr;
        QueryDownloadedInfoCallback queryDownloadedInfoCallback = nullptr;
        RequestFromRemoteWwebServerCallback requestFromRemoteWwebServerCallback = nullptr;
        Mp3ConvertProgressCallback mp3ConvertProgressCallback = nullptr;
        ParseUtubedlUrlCallback parseUtubedlUrlCallback = nullptr;
        PerformRemoteUrlCallback performRemoteUrlCallback = nullptr;
        SearchResultCallback searchResultCallback = nullptr;
        AssociateCallback associateCallback = nullptr;
        AssociateHistoryCallback associateHistoryCallback = nullptr;
        ConvertSubtitleToLyricsCallback convertSubtitleToLyricsCallback = nullptr;
        ConvertVideoToMp3Callback convertVideoToMp3Callback = nullptr;
        SitesLoginUrlInfoCallback sitesLoginUrlInfoCallback = nullptr;
    };
    // F is deduced from both the slot and fn, and the two must agree, so a setter that names a
    // slot of a different function type does not compile. Slots whose types have the same
    // signature would not be told apart this way.
    template <class F>
    void set(F Slots::*slot, F fn) {
        common::helper::xlock_guard g(lock_);
        slots_.*slot = fn;
    }
    // Returns the pointer by value, copied before the guard's destructor releases lock_. Returning
    // a reference would let the firer read the slot unlocked.
    template <class F>
    F get(F Slots::*slot) {
        common::helper::xlock_guard g(lock_);
        return slots_.*slot;
    }

    // Held just for one pointer read or write and not across host code, so a slow callback delays
    // neither registration nor other firers.
    common::helper::xrecursive_mutex lock_;
    Slots slots_ GUARDED_BY(lock_);
};
