/* A host written in C against the public header alone: registers every callback, downloads
 * URL to SAVEPATH with the flags given and exits 0 when the whole-task done arrives, 1 on a
 * failure status, 2 on a usage error, 3 when nothing ends within 60 s. */
#define _POSIX_C_SOURCE 200809L
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "ferrotune.h"

static atomic_int g_done;
static atomic_int g_failed;
static atomic_int g_queued;

static void onDownloading(int id, int group, int64_t total, int64_t groupSize, int64_t written,
                          int speed) {
    (void)id; (void)group; (void)total; (void)groupSize; (void)written; (void)speed;
}
static void onBegin(int id, int status, int64_t size) {
    printf("begin %d %d %lld\n", id, status, (long long)size);
    if (status != FT_BEGIN_OK) atomic_store(&g_failed, status);
}
static void onDone(int id, int index) {
    if (index == FT_WHOLE_TASK) {
        printf("done %d\n", id);
        atomic_store(&g_done, 1);
    }
}
static void onState(int id, int state) {
    if (state == FT_STATE_QUEUED) atomic_store(&g_queued, 1);
    printf("state %d %d\n", id, state);
}
static void onConvert(int id, int kind, int percent) { (void)id; (void)kind; (void)percent; }
static void onQuery(int id, int a, int b, int c, int d) { (void)id; (void)a; (void)b; (void)c; (void)d; }
static void onText(int id, int code, const char* text) { (void)id; (void)code; (void)text; }
static void onMp3(int id, int value) { (void)id; (void)value; }
static void onJson(int id, const char* json) { (void)id; (void)json; }
static void onSites(const char* json) { (void)json; }

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: c_client URL SAVEPATH FLAGS\n");
        return 2;
    }
    setDownloadingCallback(onDownloading);
    setDownloadBeginCallback(onBegin);
    setDownloadDoneCallback(onDone);
    setDownloadOperateStateCallback(onState);
    setConvertProgressCallback(onConvert);
    setQueryDownloadedInfoCallback(onQuery);
    setRequestFromRemoteWwebServerCallback(onText);
    setMp3ConvertProgressCallback(onMp3);
    setParseUtubedlUrlCallback(onText);
    setPerformRemoteUrlCallback(onText);
    setSearchResultCallback(onText);
    setAssociateCallback(onJson);
    setAssociateHistoryCallback(onJson);
    setConvertSubtitleToLyricsCallback(onJson);
    setConvertVideoToMp3Callback(onJson);
    setSitesLoginUrlInfoCallback(onSites);

    const int flags = atoi(argv[3]);
    const int id = downloadFile(argv[1], argv[2], false, flags, 128, "");
    /* FT_STATE_QUEUED fires inside downloadFile, before the id is returned (not for FT_FLAG_SINGLE). */
    printf("id %d queuedInside %d\n", id, atomic_load(&g_queued));
    fflush(stdout);
    for (int i = 0; i < 600; ++i) {
        if (atomic_load(&g_done)) return 0;
        if (atomic_load(&g_failed)) return 1;
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    return 3;
}
