// YoutubeDlUpdateTask: brings the extractor's installation in the data folder up to date
// (CA bundle, Python runtime, the script packages "tavolin3" and "youtube-dl3") from the update
// server, then starts the runtime; and unzip(), the zip extraction it and the export
// unzipfile use.
//
// Ownership: made by RunPythonManage::addUpdateTasks on the host's thread (its constructor
// may start an installed runtime there), held by queue A's shared pointer until worker A has
// run it once. It is never a transfer's listener or sink: each download has a
// FastDownloadTask of its own.
// Threads: run() on worker A only; update tasks therefore run one after another, so the
// process-wide package state in the .cpp needs no lock. unzip() holds no state and may run on
// any thread at once with others that write other files.
// Trust: the CA bundle and the version file come over verified TLS; every downloaded archive
// is checked against its detached Ed25519 signature (URL + ".sig") with the public key
// named by FERROTUNE_UPDATE_PUBKEY before it is unpacked. The server is FERROTUNE_UPDATE_URL.
#pragma once

#include <cstdint>
#include <string>

#include "download/DownloadTaskBase.h"
#include "download/http/CurlHttpBaseEvnent.h"
#include "extractor/PythonBaseTask.h"

class YoutubeDlUpdateTask : public PythonBaseTask, public CurlHttpBaseEvnent, public DownloadTaskBase {
public:
    // Uncompressed bytes one downloaded archive may hold in all; a larger one is refused
    // unwritten. The host's own archives (unzipfile) have no such limit.
    static constexpr uint64_t kMaxUnpackedBytes = uint64_t(1) << 30;
    static constexpr uint64_t kNoSizeLimit = UINT64_MAX;

    // root: the data folder, ending in "/". Starts an installed runtime when no runtime
    // archive waits; removes a runtime that fails to start so that the update reinstalls it.
    explicit YoutubeDlUpdateTask(const std::string& root);

    // The update; overrides both bases' run. Never throws; reports only to the debug log.
    void run() override;

    // Writes every entry of zipPath under destDir (a prefix: "dir/" for a folder). Entries
    // that are absolute, name a drive, hold a ".." part, are empty, lie outside onlyUnder
    // (when given) or would be written through a link are refused, as is an archive whose
    // entries declare more than maxUnpackedBytes in all. Each file is written under a
    // temporary name beside its target and renamed over it only once whole, so a failure (a
    // full disk) leaves no half-written file and an older file at that name as it was; the
    // files completed before stay. True when every entry was written and the archive closed.
    // The two-argument form has no size limit (the host's own archive).
    static bool unzip(const std::string& zipPath, const std::string& destDir);
    static bool unzip(const std::string& zipPath, const std::string& destDir,
                      const std::string& onlyUnder, uint64_t maxUnpackedBytes);

    // Steps of run(), in order.
    bool downloadCaBundle();
    void checkPython();
    bool checkVersion();  // true when a package is pending
    void updateScript();
    void promoteVersionFile();

    // Unused roles of the bases.
    void onFailed(boost::shared_ptr<CurlClientBaseImplement>, int, const char*) override {}
    void onDownloadProgress(boost::shared_ptr<CurlClientBaseImplement>, int, int64_t, int64_t, int) override {}
    void onFinished(boost::shared_ptr<CurlClientBaseImplement>, int, const char*) override {}
    void onUploadProgress(boost::shared_ptr<CurlClientBaseImplement>, int, int64_t, int64_t, int) override {}
    size_t onWriteData(boost::shared_ptr<CurlClientBaseImplement>, const char*, size_t, size_t, int64_t,
                       int) override {
        return 0;
    }

private:
    // Downloads url to target through a blocking FastDownloadTask; on failure nothing is
    // left at target. Archives are also verified against url + ".sig".
    bool fetch(const std::string& url, const std::string& target);
    bool fetchArchive(const std::string& url, const std::string& target);
    bool promoteScripts();

    std::string root;
};
