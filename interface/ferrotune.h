/* ferrotune: the library's flat C interface (57 exports, 16 callbacks).
 * Texts are NUL-terminated narrow strings (UTF-8 here); a null text counts as "".
 * Callbacks may run on any library thread, and some inside the export that caused them. */
#ifndef FERROTUNE_H
#define FERROTUNE_H

#include <stdbool.h>
#include <stdint.h>

#include "interface/ferrotune_callbacks.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FT_API __attribute__((visibility("default")))

/* Callback setters (never start the engine). */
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

/* Downloads. */
FT_API void setProxyServer(const char* proxy, const char* proxyUserPwd);
FT_API int downloadFile(const char* url, const char* savePath, bool highSpeed, int flags,
                        int bitrate, const char* backupUrls);
FT_API void pauseDownload(int id);
FT_API void goonDownload(int id);
FT_API void stopDownload(int id);
FT_API void cancelDownoad(int id);
FT_API void setHightSpeedDownload(int id, int on);
FT_API void setDownloadTask(int count);
FT_API void terminationAll(void);
FT_API int queryFileDownloadedInformation(const char* path);

/* File utilities. */
FT_API void renamefile(const char* from, const char* to);
FT_API void deletefile(const char* path);
FT_API void movefile(const char* file, const char* folder);
FT_API void movedir(const char* from, const char* to);
FT_API int getfilesize(const char* path);

/* Extraction. */
FT_API int requestFromRemoteWwebServer(const char* request, const char* cookiesfile);
FT_API int parseUrl(int filetype, const char* sourceUrl, int quality, const char* subtitleFormat,
                    const char* subtitleLan, const char* savelocation, const char* cookiesfile,
                    bool usehightquality, const char* param);
FT_API int parseUtubedlUrl(const char* url, const char* cookies);
FT_API int search(const char* keyword, const char* cookies);
FT_API void checkUpdateYoutbueDl(const char* paths);
FT_API bool isUrlInSupportedSites(const char* url);
FT_API bool isSearchlistUrl(const char* url);
FT_API bool isSearchMixedUlr(const char* url);
FT_API bool isLoginCookiesTagMatched(const char* url, const char* tag);
FT_API void unzipfile(const char* zipPath);

/* Remote requests. */
FT_API int performRemoteUrl(const char* url, const char* data, bool post);

/* Media. */
FT_API int convertVideoToMp3(int id, const char* path, int kbps);
FT_API int convertSubtitleToLyrics(const char* path);
FT_API int combineVideo(const char* videoPath, const char* audioPath);
FT_API bool setMediaMetadatas(const char* path, const char* json);
FT_API int getMediaDuration(const char* path);
FT_API void testVideoMerges(const char* folder);
FT_API int beginLameMp3Coder(int id, const char* path, int sampleRate, int channels, int unused1,
                             int unused2);
FT_API int encodeMp3FromPcmdata(int id, const void* pcm, int length, int timestamp);
FT_API void closeLameMp3Coder(int id);

/* Suggestions. */
FT_API int associate(const char* keyword);
FT_API int associateHistory(void);
FT_API void saveAssociateHistory(const char* keyword);
FT_API void eraseAssociateHistory(const char* keyword);

/* RSA. */
FT_API void rsaEncrypt(const char* in, char* out);
FT_API void rsaDecrypt(const char* in, char* out);

#ifdef __cplusplus
}
#endif

#endif /* FERROTUNE_H */
