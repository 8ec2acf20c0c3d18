/* The argument lists of the 16 host callbacks (cdecl, returning nothing). */
#ifndef FERROTUNE_CALLBACKS_H
#define FERROTUNE_CALLBACKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
typedef void (*DownloadingCallback)(int id, int groupIndex, int64_t totalSize, int64_t groupSize,
                                    int64_t groupWritten, int speed);
typedef void (*DownloadBeginCallback)(int id, int status, int64_t size);
typedef void (*DownloadDoneCallback)(int id, int threadIndex);
typedef void (*DownloadOperateStateCallback)(int id, int state);
typedef void (*ConvertProgressCallback)(int id, int kind, int percent);
typedef void (*QueryDownloadedInfoCallback)(int id, int a, int b, int c, int d);
typedef void (*RequestFromRemoteWwebServerCallback)(int id, int code, const char* text);
typedef void (*Mp3ConvertProgressCallback)(int id, int value);
typedef void (*ParseUtubedlUrlCallback)(int id, int code, const char* text);
typedef void (*PerformRemoteUrlCallback)(int id, int status, const char* body);
typedef void (*SearchResultCallback)(int id, int code, const char* text);
typedef void (*AssociateCallback)(int id, const char* json);
typedef void (*AssociateHistoryCallback)(int id, const char* json);
typedef void (*ConvertSubtitleToLyricsCallback)(int id, const char* path);
typedef void (*ConvertVideoToMp3Callback)(int id, const char* path);
typedef void (*SitesLoginUrlInfoCallback)(const char* json);

#ifdef __cplusplus
}
#endif

#endif /* FERROTUNE_CALLBACKS_H */
