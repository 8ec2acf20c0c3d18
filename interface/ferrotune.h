/* ferrotune: the library's flat C interface.
 *
 * Conventions (they hold for every function below unless its block says otherwise):
 * - Texts are NUL-terminated narrow strings, UTF-8 on this platform. A null text counts as "".
 *   The library copies every text argument before the call returns; the caller keeps ownership.
 * - Ids: functions that "return an id" draw it from one process-wide counter (1, 2, 3, ...,
 *   shared by every kind of request, never reset) on the calling thread, before anything is
 *   queued. The callbacks of that request carry the same id.
 * - Threads: "sync" work happens on the caller's thread before the function returns; "queued"
 *   work returns at once and answers later through the named callback, on a library thread.
 *   The host may call any function from any thread, several at once. Some callbacks fire inside
 *   the call that caused them (noted below): a callback must never wait for the function that is
 *   running on its own thread's stack.
 * - Callback texts (const char*) are valid only during the callback; copy what you keep.
 * - No function lets an exception or a signal reach the host. Failures that happen later are
 *   reported, where at all, as status values in callbacks (ferrotune_values.h names them).
 * - Start-up: the first call of any function except the 16 setters and the four URL lookups
 *   starts the engine (curl, the media and download managers, the query thread). There is no
 *   init function. terminationAll is one-way for the process.
 * - Settings are environment variables read once where they are used (README, "Settings").
 *
 * Compiles as C99 and C++, with only this folder on the include path. */
#ifndef FERROTUNE_H
#define FERROTUNE_H

#include <stdbool.h>
#include <stdint.h>

#include "ferrotune_callbacks.h"
#include "ferrotune_values.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FT_API __attribute__((visibility("default")))

/* ---- Callback setters --------------------------------------------------------------------
 * Each stores fn in its slot, replacing what was there; NULL empties the slot (its events are
 * then dropped). Sync, cheap, callable at any time (also while callbacks fire on other threads:
 * a firer that already read the old pointer finishes with it). They never start the engine.
 * ferrotune_callbacks.h says what each callback receives and on which thread it fires. */
FT_API void setDownloadingCallback(DownloadingCallback fn);
FT_API void setDownloadBeginCallback(DownloadBeginCallback fn);
FT_API void setDownloadDoneCallback(DownloadDoneCallback fn);
FT_API void setDownloadOperateStateCallback(DownloadOperateStateCallback fn);
FT_API void setConvertProgressCallback(ConvertProgressCallback fn);
FT_API void setQueryDownloadedInfoCallback(QueryDownloadedInfoCallback fn);
FT_API void setRequestFromRemoteWwebServerCallback(RequestFromRemoteWwebServerCallback fn);
FT_API void setMp3ConvertProgressCallback(Mp3ConvertProgressCallback fn);
FT_API void setParseUtubedlUrlCallback(ParseUtubedlUrlCallback fn);
FT_API void setPerformRemoteUrlCallback(PerformRemoteUrlCallback fn);
FT_API void setSearchResultCallback(SearchResultCallback fn);
FT_API void setAssociateCallback(AssociateCallback fn);
FT_API void setAssociateHistoryCallback(AssociateHistoryCallback fn);
FT_API void setConvertSubtitleToLyricsCallback(ConvertSubtitleToLyricsCallback fn);
FT_API void setConvertVideoToMp3Callback(ConvertVideoToMp3Callback fn);
FT_API void setSitesLoginUrlInfoCallback(SitesLoginUrlInfoCallback fn);

/* ---- Downloads ---------------------------------------------------------------------------- */

/* Sets the proxy for transfers and extractor calls set up from now on ("" = none) and its
 * "user:password" credentials ("" = none; they never reach the debug log). Sync. */
FT_API void setProxyServer(const char* proxy, const char* proxyUserPwd);

/* Starts a download and returns its id. Queued.
 * flags (FtDownloadFlags): FT_FLAG_SINGLE (0) is one connection with no download slot: it is
 *   never held by the manager, so the control functions below do not reach it, and it fires no
 *   state 8. Any other value is read from its low byte: FT_FLAG_HLS (wins over DASH) or
 *   FT_FLAG_DASH, else a segmented download; FT_FLAG_MP3 converts the result to mp3 at bitrate
 *   kbps; FT_FLAG_MERGE merges two parts: url and savePath then each hold two entries,
 *   "video;audio".
 * bitrate, by kind: with FT_FLAG_MP3 (a segmented or HLS download) the mp3's kbps; with
 *   FT_FLAG_DASH the wanted video height (and, with FT_FLAG_MP3, the mp3's kbps too); the
 *   video goes to savePath, the audio to savePath + ".m4a" (with FT_FLAG_MP3 the mp3 replaces
 *   that audio file under the same name); a manifest without a video Representation of that
 *   height gives the audio alone (nothing is written at savePath); otherwise not read.
 * url may hold several ';'-separated parts (one per save path) and may end in a
 *   "&tavolintype=" JSON suffix whose "headers" member's strings become request headers.
 * highSpeed lifts the speed cap of a segmented download (about 1.2 MB/s otherwise, divided
 *   among its transfers) and runs up to 16 ranges at once instead of 3.
 * backupUrls: ';'-separated alternative URLs (segmented downloads only).
 * Resuming: a segmented download keeps what it has written in its save file and records it in
 *   the record file savePath + ".new1"; calling downloadFile again with the same url and
 *   savePath (in this process or a later one, e.g. after a pause, a cancel or a killed process)
 *   fetches only the ranges the record does not vouch for (a record of another length starts
 *   over). The record file is removed when the download ends. A cancelled segmented download
 *   keeps its partial file and record; a cancelled HLS download removes what its own join
 *   wrote and its temporary folder. An HLS download leaves a file that stood at the save path,
 *   or under the name its join writes (x.mp4 for x.ts with video), as it was until it has
 *   joined something of its own there; one that fails or is cancelled before then leaves it
 *   in place (by the time the failure is reported). A single-connection download (flags 0)
 *   never resumes: a new call replaces the file's content once the server answers.
 * Callbacks: downloadOperateState(id, FT_STATE_QUEUED) INSIDE this call (not for flags 0);
 *   then on library threads downloadBegin(id, FT_BEGIN_OK, size) when it starts, or a failure
 *   status after which the download is over; downloading(...) progress; downloadDone(id, index)
 *   per finished range and downloadDone(id, FT_WHOLE_TASK) once the whole file is in place.
 *   - The first begin report of a segmented download carries size 0 (it fires before the URLs
 *     are probed); the next one carries the total size (-1 when unknown). Take the size from
 *     the last report.
 *   - With an mp3 or merge end step (FT_FLAG_MP3 or FT_FLAG_MERGE) downloadDone(id,
 *     FT_WHOLE_TASK) comes twice: first from the media job, then from the task. The second is
 *     the final one: only then is the result in place under the save path and the record gone.
 *     An end step that fails reports downloadBegin(id, FT_BEGIN_END_STEP_FAILED, -1) instead
 *     of the final done (for the segmented, HLS and DASH kinds alike); what was downloaded
 *     stays (with a segmented download's record), and goonDownload(id) runs the step again.
 *   - A failure status is an HTTP status (100-599), a libcurl error code (CURLcode, 1-99) or a
 *     FT_BEGIN_* code, all in the one status argument. FT_BEGIN_CANNOT_OPEN (98) is also
 *     libcurl's CURLE_SSL_CLIENTCERT (the server demands a TLS client certificate, which the
 *     library never sends): both arrive as 98 and neither wins; the debug log names the cause
 *     (a save file that cannot be opened is logged with its path and the system's reason). */
FT_API int downloadFile(const char* url, const char* savePath, bool highSpeed, int flags,
                        int bitrate, const char* backupUrls);

/* Control of a download the manager holds (not flags 0). An unknown id does nothing and reports
 * nothing. Sync.
 * pauseDownload: stops the transfers, keeps the record; fires state FT_STATE_PAUSED inside the
 *   call (a live HLS recording reports it and goes on recording).
 * goonDownload: resumes a paused download; fires FT_STATE_QUEUED inside the call.
 * stopDownload: ends a live HLS recording (the file so far is finished normally).
 * cancelDownoad: cancels the download (FT_STATE_CANCELLED inside the call for segmented ones;
 *   what an HLS download's join wrote and its temporary folder are removed) and any extractor
 *   task with this id. */
FT_API void pauseDownload(int id);
FT_API void goonDownload(int id);
FT_API void stopDownload(int id);
FT_API void cancelDownoad(int id);
/* Turns high-speed mode of a held download on (on != 0) or off. Sync. */
FT_API void setHightSpeedDownload(int id, int on);
/* Sets how many downloads run at once (default 3); downloads that lose their slot report
 * FT_STATE_PAUSED then FT_STATE_QUEUED inside the call. Sync. */
FT_API void setDownloadTask(int count);
/* Cancels every held download (segmented ones fire FT_STATE_CANCELLED inside the call), stops
 * the extractor, suggestion and download pools and the facade's threads. Sync, takes at least
 * 500 ms. One-way: afterwards queued requests never answer. Callbacks stay registered. */
FT_API void terminationAll(void);
/* Queues a file query; returns its id. queryDownloadedInfo(id, 0, 0, 0, 0) answers on the
 * query thread, in call order (the path is not examined). */
FT_API int queryFileDownloadedInformation(const char* path);

/* ---- File utilities (sync; they return nothing, check the result on disk) ---------------- */

/* Renames a file or folder; across file systems it copies then removes the source. A failed
 * rename (target is an existing folder, copy failure, ...) leaves both paths as they were. */
FT_API void renamefile(const char* from, const char* to);
/* Deletes a file, or a folder when it is empty; a folder with anything in it stays as it was
 * (as does a path that cannot be removed). */
FT_API void deletefile(const char* path);
/* Moves a file into folder, keeping its name: the file is copied there (replacing a file of
 * that name), then removed. folder must exist: a missing one is not created, the copy fails
 * and the file stays where it was. A file path without '/' (or '\') is not moved. */
FT_API void movefile(const char* file, const char* folder);
/* Moves the contents of folder from into folder to (refused when to lies inside from). */
FT_API void movedir(const char* from, const char* to);
/* Returns the size in bytes, 0 on failure or for files of 2 GiB and more (the result is int). */
FT_API int getfilesize(const char* path);

/* ---- Extraction (the embedded extractor; needs checkUpdateYoutbueDl first) --------------- */

/* Queues a download-format request described by a request string (README, "formats"); returns
 * its id. requestFromRemoteWwebServer(id, FT_EXTRACT_OK, json) or (id,
 * FT_EXTRACT_REQUEST_FAILED, param) answers on an extractor thread. */
FT_API int requestFromRemoteWwebServer(const char* request, const char* cookiesfile);
/* The same request from its fields; returns its id; answers as above. */
FT_API int parseUrl(int filetype, const char* sourceUrl, int quality, const char* subtitleFormat,
                    const char* subtitleLan, const char* savelocation, const char* cookiesfile,
                    bool usehightquality, const char* param);
/* Queues a page parse; returns its id. parseUtubedlUrl(id, code, text) answers on the page-parse
 * worker: FT_EXTRACT_OK with the formats JSON; FT_EXTRACT_TOO_MANY with the URL;
 * FT_EXTRACT_FAILED or FT_EXTRACT_OK with an error JSON (FT_EXTRACT_MARK_*). Nothing answers
 * while the runtime is not started, or after a cancel. */
FT_API int parseUtubedlUrl(const char* url, const char* cookies);
/* Queues a site search; returns its id; searchResult(id, code, text) answers like a parse. A
 * newer search drops older ones still waiting (they never answer). */
FT_API int search(const char* keyword, const char* cookies);
/* Sets the data folder (paths: the folder; the runtime, scripts and results lie under its
 * ".quenby/") and queues the extractor update, then the runtime start. Sync set-up, queued
 * update; the update reports nothing to the host (only to the debug log). */
FT_API void checkUpdateYoutbueDl(const char* paths);
/* URL lookups in the extractor's site lists: false until the lists are loaded. Sync; they never
 * start the engine. */
FT_API bool isUrlInSupportedSites(const char* url);
FT_API bool isSearchlistUrl(const char* url);
FT_API bool isSearchMixedUlr(const char* url);
FT_API bool isLoginCookiesTagMatched(const char* url, const char* tag);
/* Extracts a zip archive into the folder of its own path (the text up to the last '/'). Sync;
 * prints its progress to standard output and its errors to standard error. */
FT_API void unzipfile(const char* zipPath);

/* ---- Remote requests --------------------------------------------------------------------- */

/* Queues an HTTP request (post: data is a POST body with "Content-type: application/json"; else
 * a GET); returns its id. performRemoteUrl(id, status, body) answers on the facade's pool (up to
 * 10 at once): status is the HTTP status after a completed transfer, else libcurl's error code. */
FT_API int performRemoteUrl(const char* url, const char* data, bool post);

/* ---- Media -------------------------------------------------------------------------------- */

/* Queues an mp3 conversion of path at kbps; writes path + ".mp3". Returns id when id >= 1 (the
 * host's own, not checked for collisions), else a new id. On the media pool: convertProgress(id,
 * FT_CONVERT_MP3, percent), then convertVideoToMp3(id, mp3Path); a failed set-up reports
 * nothing. */
FT_API int convertVideoToMp3(int id, const char* path, int kbps);
/* Queues a WebVTT-to-LRC conversion; returns a new id; convertSubtitleToLyrics(id, lrcPath)
 * answers on the media pool. */
FT_API int convertSubtitleToLyrics(const char* path);
/* Queues a merge of a video and an audio file: the result replaces videoPath and audioPath is
 * deleted. Always returns FT_COMBINE_ID (every merge reports under it): convertProgress
 * (FT_CONVERT_MP3 for an AAC step, then FT_CONVERT_MERGE), downloadDone(FT_COMBINE_ID,
 * FT_WHOLE_TASK) on success, FT_STATE_PAUSED when cancelled. */
FT_API int combineVideo(const char* videoPath, const char* audioPath);
/* Writes container metadata from a JSON object of strings; true when the file was rewritten.
 * Sync. */
FT_API bool setMediaMetadatas(const char* path, const char* json);
/* Returns the duration in whole seconds, 0 on failure. Sync. */
FT_API int getMediaDuration(const char* path);
/* Joins the ".ts" files under folder (recursively, in walk order) into folder/result.mp4 on the
 * caller's thread; reports nothing (a development entry). Sync. */
FT_API void testVideoMerges(const char* folder);
/* PCM-to-mp3 coder: begin opens the coder for id (the given id is returned) writing path;
 * encode hands over length bytes of 16-bit PCM (copied; returns 0, or -1 for an unknown id);
 * close finishes. mp3ConvertProgress(id, percent) rises on the coder's pool, and every coder
 * ends with exactly one (id, FT_MP3_FINISHED), which says that the coder is over. It also
 * comes when the mp3 could not be placed (a folder that cannot be written, an invalid rate or
 * channel count, a full disk); such a coder leaves path exactly as it was. To tell the two
 * apart, look at path then: a placed mp3 is a new file, renamed there whole, so its inode
 * differs from that of the file that stood there at begin (where none stood, a file now
 * stands); after a failure path is what it was at begin. Until the end path is untouched and
 * the data grows in a hidden file beside it. unused1 and unused2 are not read. */
FT_API int beginLameMp3Coder(int id, const char* path, int sampleRate, int channels, int unused1,
                             int unused2);
FT_API int encodeMp3FromPcmdata(int id, const void* pcm, int length, int timestamp);
FT_API void closeLameMp3Coder(int id);

/* ---- Suggestions -------------------------------------------------------------------------- */

/* Queues a suggestion request (dropping every job still waiting); returns its id;
 * associate(id, jsonArrayOfStrings) answers on the suggestion worker. */
FT_API int associate(const char* keyword);
/* Queues a read of the keyword history; returns its id; associateHistory(id, jsonArray). */
FT_API int associateHistory(void);
/* Adds or removes a keyword in the six-entry history (written on the suggestion worker). */
FT_API void saveAssociateHistory(const char* keyword);
FT_API void eraseAssociateHistory(const char* keyword);

/* ---- RSA (key pair: FERROTUNE_RSA_PUBLIC_KEY / FERROTUNE_RSA_PRIVATE_KEY) ----------------- */

/* Encrypts the bytes of in (at most the key's size less 11: 117 for a 1024-bit key) with the
 * public key (PKCS#1 v1.5) and writes the raw ciphertext to out as a C string: it ends at its
 * first zero byte, so only a ciphertext without one round-trips. "" when there is no key or the
 * input is too long. out is the caller's buffer of at least the key size + 1 bytes (129). Sync. */
FT_API void rsaEncrypt(const char* in, char* out);
/* Decrypts in (a ciphertext of exactly the key's size) with the private key and writes the plain
 * text to out as a C string, or "" on failure. out: as for rsaEncrypt. Sync. */
FT_API void rsaDecrypt(const char* in, char* out);

#ifdef __cplusplus
}
#endif

#endif /* FERROTUNE_H */
