/* ferrotune: the values a host sees in callbacks, flags and results, by name.
 *
 * Every number the library hands to a host callback, or reads from a host argument, that has a
 * meaning of its own is named here. Numbers not named here are data: sizes, percents, ids,
 * HTTP status codes (100-599) and libcurl's transfer error codes (CURLcode, 1-99), which the
 * download-begin and perform-remote-url callbacks pass through unchanged.
 * Plain C (C99 and later, C++): include it alone or through ferrotune.h. */
#ifndef FERROTUNE_VALUES_H
#define FERROTUNE_VALUES_H

/* downloadOperateStateCallback(id, state). */
enum FtOperateState {
    FT_STATE_PAUSED = 2,    /* paused, or a conversion or merge at the end of a download cancelled */
    FT_STATE_CANCELLED = 4, /* cancelled: the task is gone and cannot be resumed */
    FT_STATE_QUEUED = 8     /* queued, started or resumed */
};

/* downloadBeginCallback(id, status, size): the library's own status values. Any other status is
 * an HTTP status (the server's answer) or a libcurl transfer error code. */
enum FtBeginStatus {
    FT_BEGIN_OK = 200,                 /* the download starts; size is its length, or -1 */
    FT_BEGIN_CANNOT_OPEN = 98,         /* a save file cannot be opened, or a URL part has no save path */
    FT_BEGIN_HLS_NOTHING_JOINED = 3006,/* an HLS stream ended with no segment joined */
    FT_BEGIN_HLS_JOIN_FAILED = 3009,   /* an HLS stream could not join its segments */
    FT_BEGIN_DASH_FAILED = 3012,       /* a DASH manifest that cannot be parsed or downloaded */
    FT_BEGIN_HLS_REFUSED = 3013,       /* HLS media this build cannot make playable (encrypted,
                                          EXT-X-MAP, byte ranges that skip or reorder a file's
                                          bytes or that a live playlist lists); the debug log
                                          names the tag */
    FT_BEGIN_HLS_STREAM_COUNT = 3014,  /* an HLS download with no playlist URL or more than 32 */
    FT_BEGIN_END_STEP_FAILED = 3015,   /* the mp3 conversion or merge at the end of a segmented, HLS
                                          or DASH download failed; its files stay for a resume */
    FT_BEGIN_HLS_PLAYLIST_LOOP = 3016, /* an HLS master playlist whose variant is a playlist already
                                          being fetched for it, or that nests playlists more than
                                          4 deep; the debug log names the URL */
    FT_BEGIN_LIVE_OFFSET = 10000,      /* added to the status of a live HLS or DASH stream */
    FT_BEGIN_LIVE_OK = 10200           /* FT_BEGIN_LIVE_OFFSET + FT_BEGIN_OK */
};

/* downloadingCallback's groupIndex and downloadDoneCallback's threadIndex for the whole task. */
#define FT_WHOLE_TASK (-1)

/* downloadFile's flags. 0 alone is a single-connection download; the other bits are read from
 * the low byte. HLS wins over DASH when both are set. */
enum FtDownloadFlags {
    FT_FLAG_SINGLE = 0,      /* one connection, no download slot */
    FT_FLAG_MP3 = 1,         /* convert the finished file to mp3 at `bitrate` kbps */
    FT_FLAG_MERGE = 2,       /* merge the two ';'-separated parts (video;audio) into one file */
    FT_FLAG_HLS = 4,         /* the URL is an HLS playlist */
    FT_FLAG_DASH = 8,        /* the URL is a DASH manifest; `bitrate` is the wanted video height */
    FT_FLAG_SEGMENTED = 16   /* a plain segmented download (any non-zero value without 4 or 8 is one) */
};

/* convertProgressCallback(id, kind, percent). */
enum FtConvertKind {
    FT_CONVERT_MP3 = 1,  /* an audio conversion (also the AAC step at the start of a merge) */
    FT_CONVERT_MERGE = 2 /* the merge of a video and an audio file */
};

/* mp3ConvertProgressCallback(id, value): the value once the coder has ended (the mp3 placed,
 * or the target left as it was). */
#define FT_MP3_FINISHED (-1)

/* Codes of the extractor callbacks (parse, search, request-from-remote-web-server). */
enum FtExtractorCode {
    FT_EXTRACT_OK = 200,           /* the result JSON (or an error JSON, see the marks below) */
    FT_EXTRACT_FAILED = 400,       /* the page could not be parsed; text is an error JSON */
    FT_EXTRACT_TOO_MANY = 429,     /* the site answered "HTTP Error 429"; text is the URL */
    FT_EXTRACT_REQUEST_FAILED = 3010 /* a download-format request failed; text is its param */
};
/* The "code" member of an error JSON. */
#define FT_EXTRACT_MARK_ERROR "10002"       /* the module reported an error */
#define FT_EXTRACT_MARK_INIT_FAILED "20002" /* the extractor module could not be loaded */

/* combineVideo always returns this id, and its callbacks carry it. */
#define FT_COMBINE_ID 10000

#endif /* FERROTUNE_VALUES_H */
