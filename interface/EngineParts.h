// EngineParts: how the facade reaches the managers of the other subsystems without
// depending on them, and the two things the engine asks of the facade without including it.
// Each subsystem fills its entries once, at load time, from a static registrar in its own
// source (FT_REGISTER_ENGINE_PART); an entry that no subsystem filled is empty and its caller
// does without. Entries are written only during static initialisation and read afterwards,
// so they need no lock.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

// A media job that a download task runs synchronously on its own thread at its end
// (mp3 conversion for flag 1, merge for flag 2). cancel() may come from any thread (a pause).
class MediaStepJob {
public:
    virtual ~MediaStepJob() = default;
    virtual void run() = 0;                 // blocks until the job ends
    virtual void cancel() = 0;              // ends a running job early; the source stays intact
    virtual bool isCancelled() const = 0;   // read by the task after run() to decide its own end
    virtual bool succeeded() const = 0;     // the output is in place
};

// A join of media files, one after another, into one output without re-encoding: the growing
// output of an HLS stream, the joined segments of a DASH download. The first file's streams
// define the output. One thread drives it; abort() may come from any thread.
class MediaJoinJob {
public:
    // Join flags.
    // finish() moves an output written under another name (see outputNames) onto the output path.
    static constexpr int kMoveOntoOutput = 1;
    // An output with video keeps the output path's name; without this flag it is written as ".mp4".
    static constexpr int kVideoKeepsName = 2;

    virtual ~MediaJoinJob() = default;
    // Appends one file; the first one opens the output. False when the file could not be joined.
    virtual bool appendFile(const std::string& path) = 0;
    // Appends the concatenation of parts (in order) as one input, read in place.
    virtual bool appendFile(const std::vector<std::string>& parts) = 0;
    virtual bool hasMerged() const = 0;       // the open output has something in it
    virtual void finish() = 0;                // closes the output (and moves it, with kMoveOntoOutput)
    virtual bool succeeded() const = 0;       // the last finish() left a complete output
    virtual void abort() = 0;                 // asks a join in progress to end early
    virtual void clearCancel() = 0;           // before a new run of the same join
    virtual int64_t getMaxBitRate() const = 0;
    // The name the open (or last) output was written under ("" before the first file).
    virtual std::string getActualOutput() const = 0;
    // Every name the output may be written under, the output path among them.
    virtual std::vector<std::string> outputNames() const = 0;
};

struct EngineParts {
    // Filled by the facade (it is in every binary that links the engine), called by the
    // engine: the facade's lazy start-up, which the first use of the facade runs (the jobs
    // and exports that start the engine without going through the facade call it), and a
    // fresh host id from the facade's counter (starting the facade first, as any use does).
    boost::function<void()> startFacade;
    boost::function<int()> newId;

    // Start-up (under the facade's start lock, in this order).
    boost::function<void()> startMedia;     // creates the media manager
    boost::function<void()> startDownload;  // creates the download manager and its thread
    // First step of the facade's query thread: pre-create the pooled curl handles.
    boost::function<void()> prefillCurlHandles;

    // terminationAll, in the order the facade calls them.
    boost::function<void()> stopAllDownloads;   // cancel every held download, then wait 500 ms
    boost::function<void()> clearExtractorRunFlag;
    boost::function<void()> stopSuggestions;
    boost::function<void()> stopDownloadPools;

    // A synchronous HTTP request: fills the result code (HTTP status after a completed
    // transfer, else the transfer's error code) and the body.
    boost::function<void(int id, const std::string& url, const std::string& data, bool post,
                         int& code, std::string& body)>
        performRequest;

    // The CA bundle path every transfer verifies against ("" while none is known).
    boost::function<std::string()> caBundlePath;

    // Media steps of a finished download (filled by the media subsystem).
    boost::function<boost::shared_ptr<MediaStepJob>(int id, const std::string& path, int kbps)>
        makeConvertMp3Step;
    boost::function<boost::shared_ptr<MediaStepJob>(int id, const std::string& video,
                                                    const std::string& audio)>
        makeMergeStep;
    // A join into output (filled by the media subsystem); workingFolder is the download's
    // temporary folder ("" when it has none).
    boost::function<boost::shared_ptr<MediaJoinJob>(const std::string& output, int flags,
                                                    const std::string& workingFolder)>
        makeJoin;
    // Hands a finished ".lrc" download to the lyrics conversion (id = the download's id).
    boost::function<void(int id, const std::string& path)> queueLyricsConversion;

    // The extractor's half of cancelDownoad (filled by the extractor bridge).
    boost::function<void(int id)> cancelExtractorTask;

    static EngineParts& get();
};

// Runs `fill(EngineParts&)` during static initialisation of the defining source file.
#define FT_REGISTER_ENGINE_PART_CAT2(a, b) a##b
#define FT_REGISTER_ENGINE_PART_CAT(a, b) FT_REGISTER_ENGINE_PART_CAT2(a, b)
#define FT_REGISTER_ENGINE_PART(fill)                                                   \
    static const bool FT_REGISTER_ENGINE_PART_CAT(ftEnginePart_, __LINE__) = [] {      \
        fill(EngineParts::get());                                                      \
        return true;                                                                   \
    }()
