// Shared by the extractor tests: a data folder laid out the way the updater leaves it, a
// scriptable fake extractor module, and the shared callback recorder with the interpreter-lock
// probe.
#pragma once

#include <Python.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/CallbackRecorder.h"
#include "support/ScratchDir.h"

namespace fs = boost::filesystem;

namespace ftx {

inline std::string pyruntimeDir() { return std::string(FT_BINARY_DIR) + "/pyruntime"; }

using ftest::readFile;
using ftest::writeFile;

// A fresh data root in a scratch folder, named name (its characters reach the paths the
// engine builds); the data folder is root + "/.quenby/".
struct DataRoot {
    ftest::ScratchDir scratch;
    std::string root;
    explicit DataRoot(const std::string& name = "ft-extractor") : root(scratch / name) {
        fs::create_directories(root);
    }
    std::string quenby() const { return root + "/.quenby/"; }
    std::string scripts() const { return quenby() + "youtubedl3/"; }
    // The runtime where the updater installs it (a link to the build's runtime folder).
    void layRuntime() const {
        fs::create_directories(quenby());
        fs::create_symlink(pyruntimeDir() + "/python3", quenby() + "python3");
    }
    void writeTavolin(const std::string& source) const {
        fs::create_directories(scripts());
        writeFile(scripts() + "tavolin.py", source);
    }
    // The real extractor scripts (links into the build's scripts folder).
    void layRealScripts() const {
        fs::create_directories(scripts());
        for (const char* name : {"tavolin.py", "jsonformat", "public_suffix_list.dat", "yt_dlp", "youtube_dl"})
            fs::create_symlink(pyruntimeDir() + "/scripts/" + name, scripts() + name);
    }
    // A folder under the root with a page whose one video is a small clip beside it
    // ("page.html", "clip.mp4"), for a server to serve; returns the folder.
    std::string layClipPage() const {
        const std::string www = root + "/www";
        fs::create_directories(www);
        writeFile(www + "/clip.mp4", std::string(4096, 'v'));
        writeFile(www + "/page.html",
                  "<html><head><title>Host clip</title></head><body><video>"
                  "<source src=\"clip.mp4\" type=\"video/mp4\"></video></body></html>");
        return www;
    }
};

// The scriptable fake module. parse() acts on the command before the first ':' of its
// first argument; the flags below leave functions out or make them something else.
struct FakeModule {
    bool parse = true;
    bool parseDownloadFormat = true;
    bool getDefaultParams = true;
    bool parseNotCallable = false;
    std::string siteLists = "{}";  // what getDefaultParams returns (a Python expression)
    double siteListDelay = 0;

    std::string source() const {
        std::ostringstream s;
        s << "import gc, json, os, sys, time\n"
             "def _cmd(text):\n"
             "    cmd, _, arg = text.partition(':')\n"
             "    return cmd, arg\n";
        if (parse)
            s << "def parse(url, rf, ef, proxy, cookies):\n"
                 "    cmd, arg = _cmd(url)\n"
                 "    if cmd == 'len': return 'x' * int(arg)\n"
                 "    if cmd == 'err':\n"
                 "        open(ef, 'w').write(arg)\n"
                 "        return 'short'\n"
                 "    if cmd == 'raise': raise RuntimeError(arg)\n"
                 "    if cmd == 'none': return None\n"
                 "    if cmd == 'number': return 10 ** 30\n"
                 "    if cmd == 'blocks':\n"
                 "        gc.collect()\n"
                 "        return json.dumps({'blocks': sys.getallocatedblocks(), 'path': len(sys.path)})\n"
                 "    if cmd == 'nul':\n"
                 "        before, _, after = arg.partition(',')\n"
                 "        return 'x' * int(before) + '\\0' + 'y' * int(after)\n"
                 "    if cmd == 'sleep':\n"
                 "        time.sleep(float(arg))\n"
                 "        return 'slept ' + arg + ' ' + 'x' * 20\n"
                 "    if cmd == 'mark':\n"
                 "        path, _, secs = arg.rpartition('|')\n"
                 "        open(path, 'w').close()\n"
                 "        time.sleep(float(secs))\n"
                 "        return 'marked ' + 'x' * 20\n"
                 "    if cmd == 'args':\n"
                 "        return json.dumps({'url': url, 'rf': rf, 'ef': ef, 'proxy': proxy,\n"
                 "                           'cookies': cookies, 'path': sys.path,\n"
                 "                           'rf_exists': os.path.exists(rf),\n"
                 "                           'ef_exists': os.path.exists(ef)})\n"
                 "    return 'echo ' + url + ' ' + 'x' * 20\n";
        if (parseNotCallable) s << "parse = 5\n";
        if (parseDownloadFormat)
            s << "def parseDownloadFormat(task, rf, ef, proxy):\n"
                 "    t = json.loads(task)\n"
                 "    cmd, arg = _cmd(t.get('sourceUrl', ''))\n"
                 "    if cmd == 'empty': return ''\n"
                 "    if cmd == 'none': return None\n"
                 "    if cmd == 'nul': return '\\0' + json.dumps(t)\n"
                 "    if cmd == 'raise': raise RuntimeError(arg)\n"
                 "    if cmd == 'sleep': time.sleep(float(arg))\n"
                 "    return json.dumps({'task': t, 'proxy': proxy, 'rf': rf, 'ef': ef})\n";
        if (getDefaultParams)
            s << "def getDefaultParams():\n"
                 "    time.sleep(" << siteListDelay << ")\n"
                 "    return " << siteLists << "\n";
        return s.str();
    }
};

// The shared callback recorder; every event also says whether the firing thread held the
// interpreter lock (CallbackEvent::lockHeld).
inline ftest::CallbackRecorder& recorder() {
    static bool probed = [] {
        ftest::CallbackRecorder::install().setLockProbe([] { return Py_IsInitialized() && PyGILState_Check(); });
        return true;
    }();
    (void)probed;
    return ftest::CallbackRecorder::install();
}

// The extractor's answer events (parse, search, remote) of id: not the site list (id 0).
inline bool isAnswer(const ftest::CallbackEvent& e, int id) {
    return e.id == id && (e.kind == ftest::CallbackEvent::Parse || e.kind == ftest::CallbackEvent::Search ||
                          e.kind == ftest::CallbackEvent::Remote);
}
// Waits (bounded) for the first answer to id.
inline bool waitForAnswer(int id, int timeoutMs = 20000) {
    return recorder().waitFor([id](const std::vector<ftest::CallbackEvent>& ev) {
        for (auto& e : ev)
            if (isAnswer(e, id)) return true;
        return false;
    }, timeoutMs);
}
// The first answer to id (a default event when there is none).
inline ftest::CallbackEvent answerFor(int id) {
    for (auto& e : recorder().events())
        if (isAnswer(e, id)) return e;
    return ftest::CallbackEvent();
}
inline int answerCount(int id) {
    int n = 0;
    for (auto& e : recorder().events()) n += isAnswer(e, id);
    return n;
}

}  // namespace ftx
