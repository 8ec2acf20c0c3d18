/* ferrotune: the 16 host callbacks (cdecl, returning nothing), set with the set*Callback
 * functions of ferrotune.h.
 *
 * - A callback may run on any library thread, and some run inside the export call that caused
 *   them (ferrotune.h says which); different callbacks, and one callback for different ids, may
 *   run at the same time on different threads. No lock of the callback table is held during a
 *   call; a callback must not wait for the export running on its own thread's stack.
 * - Every const char* argument is valid only during the call: copy what you keep.
 * - id is the id that the starting export returned (FT_COMBINE_ID for combineVideo).
 * - Named values are in ferrotune_values.h. */
#ifndef FERROTUNE_CALLBACKS_H
#define FERROTUNE_CALLBACKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Progress of a download, at most about once a second per transfer. groupIndex is a range group
 * of a segmented download, or FT_WHOLE_TASK (-1) for the whole task (then groupSize == totalSize
 * and groupWritten is every byte written). speed: bytes per second. Transfer and task threads. */
typedef void (*DownloadingCallback)(int id, int groupIndex, int64_t totalSize, int64_t groupSize,
                                    int64_t groupWritten, int speed);
/* A download starts (FT_BEGIN_OK with its size, or -1 when unknown; HLS: after each playlist
 * fetch with -1 and after each joined segment with the estimate) or fails: an HTTP status, a
 * libcurl error code or a FT_BEGIN_* code; FT_BEGIN_LIVE_OFFSET is added for live streams.
 * After a failure status the download is over. Task threads. */
typedef void (*DownloadBeginCallback)(int id, int status, int64_t size);
/* threadIndex: a range that is complete, or FT_WHOLE_TASK (-1) when the whole download is in
 * place (an mp3 or merge end step adds one more -1, from the media job). Task and media threads. */
typedef void (*DownloadDoneCallback)(int id, int threadIndex);
/* state: FT_STATE_QUEUED, FT_STATE_PAUSED or FT_STATE_CANCELLED. Inside downloadFile,
 * goonDownload, pauseDownload, cancelDownoad, setDownloadTask and terminationAll on the caller's
 * thread; otherwise task and media threads. */
typedef void (*DownloadOperateStateCallback)(int id, int state);
/* kind: FT_CONVERT_MP3 or FT_CONVERT_MERGE; percent 0 to 100. Media pool, or the download task
 * thread running its end step. */
typedef void (*ConvertProgressCallback)(int id, int kind, int percent);
/* Answer to queryFileDownloadedInformation: always (id, 0, 0, 0, 0). The facade's query thread. */
typedef void (*QueryDownloadedInfoCallback)(int id, int reserved1, int reserved2, int reserved3,
                                            int reserved4);
/* Answer to requestFromRemoteWwebServer/parseUrl: FT_EXTRACT_OK with the result JSON, or
 * FT_EXTRACT_REQUEST_FAILED with the request's param text. The extractor worker. */
typedef void (*RequestFromRemoteWwebServerCallback)(int id, int code, const char* text);
/* PCM coder progress: the percent done each time it rises; FT_MP3_FINISHED (-1) once when the
 * coder has ended, the mp3 placed or not (see beginLameMp3Coder). The coder's pool. */
typedef void (*Mp3ConvertProgressCallback)(int id, int value);
/* Answer to parseUtubedlUrl: FT_EXTRACT_OK with the formats JSON, FT_EXTRACT_TOO_MANY with the
 * URL, FT_EXTRACT_FAILED or FT_EXTRACT_OK with an error JSON. The page-parse worker. */
typedef void (*ParseUtubedlUrlCallback)(int id, int code, const char* text);
/* Answer to performRemoteUrl: the HTTP status after a completed transfer, else libcurl's error
 * code, and the body. The facade's request pool. */
typedef void (*PerformRemoteUrlCallback)(int id, int status, const char* body);
/* Answer to search: as ParseUtubedlUrlCallback. The search worker. */
typedef void (*SearchResultCallback)(int id, int code, const char* text);
/* Answer to associate: the suggestions as a JSON array of strings. The suggestion worker. */
typedef void (*AssociateCallback)(int id, const char* json);
/* Answer to associateHistory: the keyword history as a JSON array of strings. The suggestion
 * worker. */
typedef void (*AssociateHistoryCallback)(int id, const char* json);
/* Answer to convertSubtitleToLyrics: the path of the lyrics file written. The media pool. */
typedef void (*ConvertSubtitleToLyricsCallback)(int id, const char* path);
/* Answer to convertVideoToMp3: the path of the mp3 file written. The media pool. */
typedef void (*ConvertVideoToMp3Callback)(int id, const char* path);
/* The site-login list as JSON (no id), once the extractor's site lists are loaded. The
 * extractor worker that loads them. */
typedef void (*SitesLoginUrlInfoCallback)(const char* json);

#ifdef __cplusplus
}
#endif

#endif /* FERROTUNE_CALLBACKS_H */
