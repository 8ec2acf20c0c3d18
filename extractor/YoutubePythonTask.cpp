// Python.h first: it sets feature macros the C library headers must see.
#include <Python.h>

#include "interface/ferrotune_values.h"
#include "extractor/YoutubePythonTask.h"

#include <json/json.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "extractor/PythonInterpreterLock.h"
#include "extractor/RunPythonManage.h"
#include "global/common/helper/never_destroyed.h"
#include "global/common/helper/code_conv.h"
#include "global/common/helper/debug_log.h"
#include "global/common/helper/file_ops.h"
#include "global/common/helper/text_helpers.h"
#include "global/common/helper/xthread.h"
#include "interface/FunCallback.h"
#include "platform/platform.h"
#include "platform/shared_library.h"

using common::helper::file_ops;

namespace fs = boost::filesystem;

#if defined(__SANITIZE_ADDRESS__)
#define FT_LEAK_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FT_LEAK_SANITIZER 1
#endif
#endif

namespace {

std::atomic<bool> gPythonStarted{false};

// Never destroyed: the updater or a worker may still start the runtime while static
// destructors run.
common::helper::xrecursive_mutex& startLock() {
    using common::helper::xrecursive_mutex;
    return common::helper::neverDestroyed<xrecursive_mutex>([] { return new xrecursive_mutex; });
}

bool gStartFailed GUARDED_BY(startLock()) = false;

// Module state: written and read only under the interpreter lock.
bool moduleReady GUARDED_BY(pythonInterpreter) = false;
PyObject* sParseModule GUARDED_BY(pythonInterpreter) = nullptr;
PyObject* sParseDict GUARDED_BY(pythonInterpreter) = nullptr;
PyObject* sParseFun GUARDED_BY(pythonInterpreter) = nullptr;
PyObject* sParseDownloadFormatFun GUARDED_BY(pythonInterpreter) = nullptr;
PyObject* sgetDefaultParamsFun GUARDED_BY(pythonInterpreter) = nullptr;

// Stores a new reference, dropping the one held before.
void keep(PyObject*& slot, PyObject* owned) {
    PyObject* old = slot;
    slot = owned;
    Py_XDECREF(old);
}

std::string toUtf8(const std::string& ansi) {
    try {
        return common::helper::code_conv::convert(ansi, platform::kCodePageAnsi,
                                                  platform::kCodePageUtf8);
    } catch (...) {
        return ansi;
    }
}

// The pending Python error as text, then cleared. Empty when none is set.
std::string takePythonError() {
    if (!PyErr_Occurred()) return std::string();
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    auto str = [](PyObject* o) {
        std::string t;
        PyObject* s = o ? PyObject_Str(o) : nullptr;
        if (s) {
            const char* u = PyUnicode_AsUTF8(s);
            if (u) t = u;
            Py_DECREF(s);
        }
        PyErr_Clear();
        return t;
    };
    std::string text = str(value ? value : type);
    // An import error usually hides its reason in the exception it was raised from.
    PyObject* cause = value ? PyException_GetCause(value) : nullptr;
    if (!cause && value) cause = PyException_GetContext(value);
    if (cause) {
        PyObject* causeType = PyObject_Type(cause);
        PyObject* name = causeType ? PyObject_GetAttrString(causeType, "__name__") : nullptr;
        text += " (from " + str(name) + ": " + str(cause) + ")";
        Py_XDECREF(name);
        Py_XDECREF(causeType);
        Py_DECREF(cause);
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    return text;
}

// The text the host will receive from a call's str result, whose reference it takes: its
// UTF-8 bytes up to the first NUL (callbacks pass C strings, so whatever follows one never
// arrives and must not count). False for no result (the call's error is cleared), another
// type, or a str that has no UTF-8 form (lone surrogates).
bool takeText(PyObject* result, std::string& out) {
    if (!result) {
        PyErr_Clear();
        return false;
    }
    bool ok = false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_Check(result) ? PyUnicode_AsUTF8AndSize(result, &size) : nullptr;
    if (data) {
        out.assign(data, strnlen(data, size_t(size)));
        ok = true;
    } else {
        PyErr_Clear();
    }
    Py_DECREF(result);
    return ok;
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool regularFile(const std::string& path) {
    boost::system::error_code ec;
    return fs::is_regular_file(path, ec) && !ec;
}

// What the runtime needs to come up: without these the start would fail, and a failed start
// cannot be repeated in the same process.
bool runtimeComplete(const std::string& home) {
    return regularFile(home + "/lib/os.py") && regularFile(home + "/lib/encodings/__init__.py");
}

#ifdef FT_LEAK_SANITIZER
// The runtime keeps its small objects in arenas that it maps itself, and LeakSanitizer
// scans no mapped memory: every block such an object owns would look leaked, and hiding
// those by the interpreter's name would hide the bridge's own leaks too. Arenas taken from
// malloc are scanned like any reachable heap block.
void* arenaAlloc(void*, size_t size) { return std::malloc(size); }
void arenaFree(void*, void* arena, size_t) { std::free(arena); }
void useScannedArenas() {
    PyObjectArenaAllocator arenas{nullptr, arenaAlloc, arenaFree};
    PyObject_SetArenaAllocator(&arenas);
}
#endif

bool setWide(PyConfig& config, wchar_t** field, const std::string& utf8) {
    auto wide = common::helper::code_conv::utf8_to_wide(utf8);
    return !PyStatus_Exception(PyConfig_SetString(&config, field, wide.get()));
}

}  // namespace

struct YoutubePythonTask::Files {
    std::string scripts;     // UTF-8
    std::string resultFile;  // UTF-8
    std::string errorFile;   // UTF-8
    std::string proxy;
};

bool YoutubePythonTask::pythonStarted() { return gPythonStarted; }

bool YoutubePythonTask::initPython() {
    if (gPythonStarted) return true;
    common::helper::xlock_guard g(startLock());
    if (gPythonStarted) return true;
    if (gStartFailed) return false;

    std::string home = RunPythonManage::instance()->rootDirectory() + "python3";
    std::string program = home + "/python.exe";
    debugLog(program);
    debugLog("11");
    std::string homeUtf8 = toUtf8(home);
    std::string programUtf8 = toUtf8(program);
    debugLog("2");
    if (!runtimeComplete(home)) {
        debugLog("python3 runtime incomplete: " + home);
        return false;
    }
    if (Py_IsInitialized()) {
        // Someone else in this process owns an interpreter; it is not ours to configure.
        debugLog("python3 already initialised by the process");
        gStartFailed = true;
        return false;
    }

    std::string why;
    if (!platform::exposeLibrarySymbols(reinterpret_cast<const void*>(&Py_InitializeFromConfig), why))
        debugLog("python3 symbols stay local: " + why);

#ifdef FT_LEAK_SANITIZER
    useScannedArenas();  // before the runtime makes its first arena
#endif
    PyPreConfig pre;
    PyPreConfig_InitIsolatedConfig(&pre);
    pre.utf8_mode = 1;
    PyStatus status = Py_PreInitialize(&pre);
    if (PyStatus_Exception(status)) {
        debugLog(std::string("python3 pre-initialisation failed: ") +
                 (status.err_msg ? status.err_msg : ""));
        gStartFailed = true;
        return false;
    }

    // Isolated: no environment variables, no user site, no signal handlers (the host keeps
    // its signals), and the module search path is exactly the runtime's two folders.
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;
    config.site_import = 0;
    config.parse_argv = 0;
    config.module_search_paths_set = 1;
    bool ok = setWide(config, &config.home, homeUtf8) &&
              setWide(config, &config.program_name, programUtf8) &&
              setWide(config, &config.executable, programUtf8);
    for (const std::string& dir : {homeUtf8 + "/lib", homeUtf8 + "/lib/lib-dynload"}) {
        auto wide = common::helper::code_conv::utf8_to_wide(dir);
        ok = ok && !PyStatus_Exception(
                       PyWideStringList_Append(&config.module_search_paths, wide.get()));
    }
    if (!ok) {
        PyConfig_Clear(&config);
        debugLog("python3 configuration failed");
        return false;
    }
    status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status) || !Py_IsInitialized()) {
        debugLog(std::string("python3 initialisation failed: ") +
                 (status.err_msg ? status.err_msg : ""));
        gStartFailed = true;
        return false;
    }
    gPythonStarted = true;
    // The starting thread holds the interpreter lock now; give it up for good, so that the
    // workers can take it.
    PyEval_SaveThread();
    return true;
}

std::string YoutubePythonTask::buildErrorJson(const std::string& message, bool data,
                                              const std::string& code) {
    Json::Value root(Json::objectValue);
    root["code"]["msg"] = message;
    root["code"]["error"] = code;
    if (data) {
        Json::Value& d = root["data"];
        d["info"]["duration"] = "";
        d["info"]["view_count"] = "";
        d["info"]["thumbnail"] = "";
        d["info"]["title"] = "";
        d["videos"] = Json::Value(Json::arrayValue);
        d["audios"] = Json::Value(Json::arrayValue);
    } else {
        root["data"] = Json::Value(Json::nullValue);
    }
    Json::StyledWriter writer;
    return writer.write(root);
}

void YoutubePythonTask::run() {
    if (!gPythonStarted) return;

    // Paths are gathered before the interpreter lock is taken, so no other
    // lock of the system is ever waited for while holding it.
    auto manager = RunPythonManage::instance();
    Files files;
    files.scripts = toUtf8(manager->scriptsDir());
    std::string results = toUtf8(manager->resultsDir());
    if (!taskJson_.empty()) {
        files.resultFile = results + "parsedownload.json";
        files.errorFile = results + "parsedownload_err.json";
    } else if (searchTask) {
        files.resultFile = results + "parse_search.json";
        files.errorFile = results + "parse_search_err.json";
    } else {
        files.resultFile = results + "parse.json";
        files.errorFile = results + "parse_err.json";
    }
    if (taskId_ != -1) files.proxy = proxy_.server;  // the module takes no credentials

    Outcome out;
    {
        PythonInterpreterLock lock;
        try {
            runLocked(out, files);
        } catch (...) {
            out = Outcome();
            debugLog("YoutubePythonTask::run failed");
        }
    }
    // Host callbacks (and the site-list hand-over) only after the interpreter lock is free.
    fire(out);
}

void YoutubePythonTask::runLocked(Outcome& out, const Files& files) {
    initPythonSys(files.scripts);
    if (!moduleReady) initTavolin();
    if (cancelled_) return;
    if (taskId_ == -1) {
        initSearchlistUrls(out);
        return;
    }
    if (!moduleReady) {
        reportInitFailed(out);
        return;
    }
    if (!taskJson_.empty())
        parseDownoadRun(out, files);
    else
        parseRun(out, files);
}

void YoutubePythonTask::initPythonSys(const std::string& scriptsUtf8) {
    debugLog("initPythonSys");
    PyObject* sys = PyImport_ImportModule("sys");
    if (!sys) {
        debugLog("import sys failed: " + takePythonError());
        return;
    }
    Py_DECREF(sys);
    // Appended through the list object: the folder's text never becomes source code.
    PyObject* path = PySys_GetObject("path");  // borrowed
    PyObject* folder = PyUnicode_FromStringAndSize(scriptsUtf8.data(), Py_ssize_t(scriptsUtf8.size()));
    if (!path || !PyList_Check(path) || !folder || PyList_Append(path, folder) != 0)
        debugLog("sys.path.append failed: " + takePythonError());
    Py_XDECREF(folder);
    PyErr_Clear();
}

void YoutubePythonTask::initTavolin() {
    debugLog("initTavolin");
    PyObject* module = PyImport_ImportModule("tavolin");
    if (!module) {
        debugLog("PyImport_ImportModule(tavolin) failed");
        std::string why = takePythonError();
        if (!why.empty()) debugLog("tavolin: " + why);
        return;
    }
    keep(sParseModule, module);
    PyObject* dict = PyModule_GetDict(sParseModule);  // borrowed
    if (!dict) {
        PyErr_Clear();
        debugLog("PyModule_GetDict(sParseModule) failed");
        return;
    }
    Py_INCREF(dict);
    keep(sParseDict, dict);
    struct Lookup {
        const char* name;
        PyObject** slot;
        const char* failure;
    } lookups[] = {
        {"parse", &sParseFun, "PyDict_GetItemString(parse) failed"},
        {"parseDownloadFormat", &sParseDownloadFormatFun,
         "PyDict_GetItemString(parseDownloadFormat) failed"},
        {"getDefaultParams", &sgetDefaultParamsFun, "PyDict_GetItemString(getDefaultParams) failed"},
    };
    for (const Lookup& l : lookups) {
        PyObject* fn = PyDict_GetItemString(sParseDict, l.name);  // borrowed
        if (!fn) {
            PyErr_Clear();
            debugLog(l.failure);
            return;
        }
        Py_INCREF(fn);
        keep(*l.slot, fn);
    }
    moduleReady = true;
}

void YoutubePythonTask::parseRun(Outcome& out, const Files& files) {
    if (!sParseFun || !PyCallable_Check(sParseFun)) {
        debugLog("!sParseFun || !PyCallable_Check((PyObject *)sParseFun)");
        reportInitFailed(out);
        return;
    }
    file_ops::deletefile(files.resultFile);
    file_ops::deletefile(files.errorFile);
    debugLog("YoutubePythonTask::run " + url_);
    // A text that is not UTF-8 cannot become a str: the call fails like any failed parse.
    std::string text;
    const bool isText = takeText(
        PyObject_CallFunction(sParseFun, "sssss", url_.c_str(), files.resultFile.c_str(),
                              files.errorFile.c_str(), files.proxy.c_str(), cookies_.c_str()),
        text);
    if (cancelled_) return;
    if (isText && text.size() > 20) {
        handleParseResult(out, text);
        return;
    }
    std::string error = readWholeFile(files.errorFile);
    out.kind = Outcome::ParseOrSearch;
    if (error.find("HTTP Error 429") != std::string::npos) {
        out.code = FT_EXTRACT_TOO_MANY;
        out.text = url_;
    } else {
        out.code = FT_EXTRACT_FAILED;
        out.text = buildErrorJson(error, !searchTask, FT_EXTRACT_MARK_ERROR);
    }
}

void YoutubePythonTask::handleParseResult(Outcome& out, const std::string& text) {
    out.kind = Outcome::ParseOrSearch;
    out.code = FT_EXTRACT_OK;
    out.text = text;
}

void YoutubePythonTask::parseDownoadRun(Outcome& out, const Files& files) {
    if (!sParseDownloadFormatFun || !PyCallable_Check(sParseDownloadFormatFun)) {
        debugLog("!sParseDownloadFormatFun || !PyCallable_Check((PyObject *)sParseDownloadFormatFun)");
        reportInitFailed(out);
        return;
    }
    file_ops::deletefile(files.resultFile);
    file_ops::deletefile(files.errorFile);
    debugLog("YoutubePythonTask::parseDownoadRun " + taskJson_);
    std::string text;
    const bool isText = takeText(
        PyObject_CallFunction(sParseDownloadFormatFun, "ssss", taskJson_.c_str(),
                              files.resultFile.c_str(), files.errorFile.c_str(),
                              files.proxy.c_str()),
        text);
    if (cancelled_) return;
    out.kind = Outcome::RemoteServer;
    if (isText) debugLog(text);
    if (!isText || text.empty()) {
        out.code = FT_EXTRACT_REQUEST_FAILED;
        out.text = param_;
    } else {
        out.code = FT_EXTRACT_OK;
        out.text = text;
    }
}

void YoutubePythonTask::initSearchlistUrls(Outcome& out) {
    if (!sgetDefaultParamsFun || !PyCallable_Check(sgetDefaultParamsFun)) {
        debugLog("!sgetDefaultParamsFun || !PyCallable_Check((PyObject *)sgetDefaultParamsFun)");
        reportInitFailed(out);
        return;
    }
    debugLog("YoutubePythonTask::initSearchlistUrls ");
    std::string text;
    if (!takeText(PyObject_CallObject(sgetDefaultParamsFun, nullptr), text)) return;
    out.kind = Outcome::SiteLists;
    out.text = text;
}

void YoutubePythonTask::reportInitFailed(Outcome& out) {
    out.kind = Outcome::ParseOrSearch;
    out.code = FT_EXTRACT_OK;
    out.text = buildErrorJson("init failed", true, FT_EXTRACT_MARK_INIT_FAILED);
}

void YoutubePythonTask::fire(const Outcome& out) {
    switch (out.kind) {
        case Outcome::None:
            return;
        case Outcome::ParseOrSearch:
            if (searchTask)
                FunCallback::instance()->fireSearchResult(taskId_, out.code, out.text.c_str());
            else
                FunCallback::instance()->fireParseUtubedlUrl(taskId_, out.code, out.text.c_str());
            return;
        case Outcome::RemoteServer:
            FunCallback::instance()->fireRequestFromRemoteWwebServer(taskId_, out.code,
                                                                    out.text.c_str());
            return;
        case Outcome::SiteLists:
            RunPythonManage::instance()->parseSiteLists(out.text);
            return;
    }
}
