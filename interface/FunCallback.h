// FunCallback: the process-wide table of the 16 host callbacks.
// Created on first use (setter or firer), never destroyed; creating it starts nothing.
// One lock guards the slots; a firer reads its slot under it and calls the host after
// releasing it. Empty slots are skipped. Texts passed to callbacks live only for the call.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>

#include "global/common/helper/xthread.h"
#include "interface/ferrotune_callbacks.h"


class FunCallback {
public:
    static boost::shared_ptr<FunCallback> instance();

    // Setters: replace the slot; null empties it.
    void setDownloadingCallback(DownloadingCallback fn) { set(downloadingCallback, fn); }
    void setDownloadBeginCallback(DownloadBeginCallback fn) { set(downloadBeginCallback, fn); }
    void setDownloadDoneCallback(DownloadDoneCallback fn) { set(downloadDoneCallback, fn); }
    void setDownloadOperateStateCallback(DownloadOperateStateCallback fn) {
        set(downloadOperateStateCallback, fn);
    }
    void setConvertProgressCallback(ConvertProgressCallback fn) { set(convertProgressCallback, fn); }
    void setQueryDownloadedInfoCallback(QueryDownloadedInfoCallback fn) {
        set(queryDownloadedInfoCallback, fn);
    }
    void setRequestFromRemoteWwebServerCallback(RequestFromRemoteWwebServerCallback fn) {
        set(requestFromRemoteWwebServerCallback, fn);
    }
    void setMp3ConvertProgressCallback(Mp3ConvertProgressCallback fn) {
        set(mp3ConvertProgressCallback, fn);
    }
    void setParseUtubedlUrlCallback(ParseUtubedlUrlCallback fn) { set(parseUtubedlUrlCallback, fn); }
    void setPerformRemoteUrlCallback(PerformRemoteUrlCallback fn) {
        set(performRemoteUrlCallback, fn);
    }
    void setSearchResultCallback(SearchResultCallback fn) { set(searchResultCallback, fn); }
    void setAssociateCallback(AssociateCallback fn) { set(associateCallback, fn); }
    void setAssociateHistoryCallback(AssociateHistoryCallback fn) {
        set(associateHistoryCallback, fn);
    }
    void setConvertSubtitleToLyricsCallback(ConvertSubtitleToLyricsCallback fn) {
        set(convertSubtitleToLyricsCallback, fn);
    }
    void setConvertVideoToMp3Callback(ConvertVideoToMp3Callback fn) {
        set(convertVideoToMp3Callback, fn);
    }
    void setSitesLoginUrlInfoCallback(SitesLoginUrlInfoCallback fn) {
        set(sitesLoginUrlInfoCallback, fn);
    }

    // Firers: call the host if its slot is set.
    void fireDownloading(int id, int groupIndex, int64_t totalSize, int64_t groupSize,
                         int64_t groupWritten, int speed) {
        if (auto fn = get(downloadingCallback)) fn(id, groupIndex, totalSize, groupSize, groupWritten, speed);
    }
    void fireDownloadBegin(int id, int status, int64_t size) {
        if (auto fn = get(downloadBeginCallback)) fn(id, status, size);
    }
    void fireDownloadDone(int id, int threadIndex) {
        if (auto fn = get(downloadDoneCallback)) fn(id, threadIndex);
    }
    void fireDownloadOperateState(int id, int state) {
        if (auto fn = get(downloadOperateStateCallback)) fn(id, state);
    }
    void fireConvertProgress(int id, int kind, int percent) {
        if (auto fn = get(convertProgressCallback)) fn(id, kind, percent);
    }
    void fireQueryDownloadedInfo(int id, int a, int b, int c, int d) {
        if (auto fn = get(queryDownloadedInfoCallback)) fn(id, a, b, c, d);
    }
    void fireRequestFromRemoteWwebServer(int id, int code, const char* text) {
        if (auto fn = get(requestFromRemoteWwebServerCallback)) fn(id, code, text ? text : "");
    }
    void fireMp3ConvertProgress(int id, int value) {
        if (auto fn = get(mp3ConvertProgressCallback)) fn(id, value);
    }
    void fireParseUtubedlUrl(int id, int code, const char* text) {
        if (auto fn = get(parseUtubedlUrlCallback)) fn(id, code, text ? text : "");
    }
    void firePerformRemoteUrl(int id, int status, const char* body) {
        if (auto fn = get(performRemoteUrlCallback)) fn(id, status, body ? body : "");
    }
    void fireSearchResult(int id, int code, const char* text) {
        if (auto fn = get(searchResultCallback)) fn(id, code, text ? text : "");
    }
    void fireAssociate(int id, const char* json) {
        if (auto fn = get(associateCallback)) fn(id, json ? json : "");
    }
    void fireAssociateHistory(int id, const char* json) {
        if (auto fn = get(associateHistoryCallback)) fn(id, json ? json : "");
    }
    void fireConvertSubtitleToLyrics(int id, const char* path) {
        if (auto fn = get(convertSubtitleToLyricsCallback)) fn(id, path ? path : "");
    }
    void fireConvertVideoToMp3(int id, const char* path) {
        if (auto fn = get(convertVideoToMp3Callback)) fn(id, path ? path : "");
    }
    void fireSitesLoginUrlInfo(const char* json) {
        if (auto fn = get(sitesLoginUrlInfoCallback)) fn(json ? json : "");
    }

private:
    FunCallback() = default;

    template <class F>
    void set(F& slot, F fn) {
        common::helper::xlock_guard g(lock_);
        slot = fn;
    }
    template <class F>
    F get(const F& slot) {
        common::helper::xlock_guard g(lock_);
        return slot;
    }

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
    common::helper::xrecursive_mutex lock_;
};
