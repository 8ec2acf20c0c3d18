// YoutubePythonTask: one call into the extractor module "tavolin" for the host: a page
// parse, a search (search flag), a download-format request (taskJson set) or the loading of
// the site lists (id -1). Made by RunPythonManage on a host thread, run once on a worker.
// All Python work of a run happens under the interpreter lock (PythonInterpreterLock); the
// module state below is touched only under it. The host callback of a run fires after the
// lock is released. The request is set by the maker before the task is queued; the cancel
// flag is set from host threads, hence atomic.
#pragma once

#include <atomic>
#include <string>

#include "download/http/ProxySetting.h"
#include "extractor/PythonBaseTask.h"
#include "extractor/PythonInterpreter.h"

class YoutubePythonTask : public PythonBaseTask {
public:
    // proxy: the server handed to the module (the site-list task has none).
    explicit YoutubePythonTask(int id, const ProxySetting& proxy = ProxySetting()) : taskId_(id), proxy_(proxy) {}

    void run() override;
    void setSearch(bool search) { searchTask = search; }
    // A page parse or a search: the page URL or the keyword, and the cookies.
    void setPageRequest(const std::string& urlOrKeyword, const std::string& cookies) {
        url_ = urlOrKeyword;
        cookies_ = cookies;
    }
    // A download-format request: its task JSON, and the text handed back when it fails.
    void setFormatRequest(const std::string& taskJson, const std::string& param) {
        taskJson_ = taskJson;
        param_ = param;
    }
    // The run reports nothing once this is set (a run under way stops at its next check).
    void cancel() { cancelled_ = true; }
    int id() const { return taskId_; }

    // Starts the embedded runtime of the data folder once per process. Checks the runtime
    // folder first: a start that fails cannot be repeated in the same process, so after a
    // failed start every later call answers false. Thread-safe.
    static bool initPython();
    static bool pythonStarted();
    // The error JSON the host receives (styled writer); data adds the empty data part.
    static std::string buildErrorJson(const std::string& message, bool data,
                                      const std::string& code);

private:
    // What a run reports; fired once the interpreter lock is released.
    struct Outcome {
        enum Kind { None, ParseOrSearch, RemoteServer, SiteLists } kind = None;
        int code = 0;
        std::string text;
    };
    struct Files;

    // The steps under the interpreter lock.
    void runLocked(Outcome& out, const Files& files) REQUIRES(pythonInterpreter);
    void parseRun(Outcome& out, const Files& files) REQUIRES(pythonInterpreter);
    void parseDownoadRun(Outcome& out, const Files& files) REQUIRES(pythonInterpreter);
    void initSearchlistUrls(Outcome& out) REQUIRES(pythonInterpreter);
    void handleParseResult(Outcome& out, const std::string& text);
    void reportInitFailed(Outcome& out);
    void fire(const Outcome& out);
    static void initPythonSys(const std::string& scriptsUtf8) REQUIRES(pythonInterpreter);
    static void initTavolin() REQUIRES(pythonInterpreter);

    std::atomic<bool> cancelled_{false};
    const int taskId_;
    std::string url_;       // page URL or search keyword
    std::string taskJson_;  // download-format requests only
    std::string cookies_;
    std::string param_;     // handed back when a download-format request fails
    const ProxySetting proxy_;
};
