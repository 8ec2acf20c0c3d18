#include "extractor/YoutubeDlUpdateTask.h"

#include <json/json.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>

#include "download/FastDownloadTask.h"
#include "download/http/ProxySetting.h"
#include "extractor/RunPythonManage.h"
#include "extractor/UpdateSignature.h"
#include "extractor/YoutubePythonTask.h"
#include "global/common/helper/file_ops.h"
#include "global/common/helper/never_destroyed.h"
#include "global/common/helper/debug_log.h"
#include "global/common/helper/text_helpers.h"

using common::helper::file_ops;

namespace fs = boost::filesystem;

namespace {

const int kAttempts = 10;
const char kRuntime[] = "python3";
const char kVersionFile[] = "version3.json";
const char kVersionCheckFile[] = "version_check3.json";

// The two script packages, in update order.
struct Package {
    const char* key;
    const char* mark;        // under the scripts folder: present once the package is installed
    const char* failedText;  // logged when its archive cannot be fetched
    int64_t cached = 0;      // the version the update works with
    bool pending = false;    // to be fetched and unpacked
};

Package gPackages[] = {
    {"tavolin3", "jsonformat/__init__.py", "download Tavolinpy script failed!"},
    {"youtube-dl3", "youtube_dl/__init__.py", "download Youtubedl script failed!"},
};

struct VersionEntry {
    int version = 0;
    std::string name;
    std::string url;
};

// One package's entry of a version file; anything unreadable gives 0 and empty texts.
VersionEntry readEntry(const std::string& file, const char* key) {
    VersionEntry e;
    std::ifstream in(file, std::ios::binary);
    if (!in) return e;
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    try {
        if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) return e;
        const Json::Value& p = root[key];
        if (!p.isObject()) return e;
        if (p["version"].isInt()) e.version = p["version"].asInt();
        if (p["name"].isString()) e.name = p["name"].asString();
        if (p["url"].isString()) e.url = p["url"].asString();
    } catch (const std::exception&) {
        return VersionEntry();
    }
    return e;
}

// The archive is saved under this name in the scripts folder: a bare file name only.
bool bareFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool isHttpsUrl(const std::string& url) {
    return url.size() > 8 && iequals(url.substr(0, 8), "https://");
}

// FERROTUNE_UPDATE_URL, read once: "https://host[:port]"; "" when unset or not HTTPS.
// Never destroyed, like the other process-wide state: the worker that reads it is never joined.
const std::string& updateEndpoint() {
    return common::helper::neverDestroyed<const std::string>([] {
        const char* v = std::getenv("FERROTUNE_UPDATE_URL");
        std::string url = v ? v : "";
        while (!url.empty() && url.back() == '/') url.pop_back();
        if (!url.empty() && !isHttpsUrl(url)) {
            debugLog("FERROTUNE_UPDATE_URL is not an https:// address: the update downloads nothing");
            url.clear();
        }
        return new std::string(url);
    });
}

// FERROTUNE_UPDATE_PUBKEY, read once: the PEM file of the key that signs the archives.
const std::string& updatePublicKey() {
    return common::helper::neverDestroyed<const std::string>([] {
        const char* v = std::getenv("FERROTUNE_UPDATE_PUBKEY");
        return new std::string(v ? v : "");
    });
}

bool exists(const std::string& path) {
    boost::system::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

void removeAll(const std::string& path) {
    boost::system::error_code ec;
    fs::remove_all(path, ec);
}

bool runtimeInstalled(const std::string& root) { return fileExists(root + kRuntime + "/lib/os.py"); }

}  // namespace

YoutubeDlUpdateTask::YoutubeDlUpdateTask(const std::string& root_) : root(root_) {
    const std::string marker = root + kRuntime + "/lib/os.py";
    const bool installed = runtimeInstalled(root);
    if (!installed) debugLog("python3 not found: " + marker);
    if (installed && !exists(root + kRuntime + ".zip")) {
        // A runtime that cannot start is removed, so that the update installs it again; one
        // that runs is never touched.
        if (!YoutubePythonTask::initPython() && !YoutubePythonTask::pythonStarted())
            removeAll(root + kRuntime);
    }
}

void YoutubeDlUpdateTask::run() {
    // Each step runs whatever the one before achieved; the runtime start ends every run.
    auto step = [](const char* name, const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            debugLog(std::string("update step ") + name + " failed: " + e.what());
        } catch (...) {
            debugLog(std::string("update step ") + name + " failed");
        }
    };
    step("cacert", [this] { downloadCaBundle(); });
    step("python", [this] { checkPython(); });
    bool pending = false;
    step("version", [&] { pending = checkVersion(); });
    if (pending) {
        step("scripts", [this] { updateScript(); });
        step("promotion", [this] { promoteScripts(); });
    }
    step("start", [] { YoutubePythonTask::initPython(); });
    // The update's last word: a host waiting for the runtime learns here that it can stop.
    debugLog(YoutubePythonTask::pythonStarted() ? "update finished: the python3 runtime runs"
                                                : "update finished: the python3 runtime did not start");
}

bool YoutubeDlUpdateTask::fetch(const std::string& url, const std::string& target) {
    // The download lands beside the target and replaces it only once whole: a failed one
    // (a 404's error page included) leaves nothing at the target, and a reader of the target
    // (the CA bundle) never sees half a file.
    const std::string part = target + ".part";
    int code = -1;
    if (url.empty()) {
        debugLog("no update server (FERROTUNE_UPDATE_URL): nothing downloaded for " + target);
    } else {
        code = boost::make_shared<FastDownloadTask>(-1, url, part, ProxySetting::current())->runBlocking(kAttempts);
    }
    if (code == 0 && std::rename(part.c_str(), target.c_str()) == 0) return true;
    if (!url.empty()) debugLogf("download %s failed: %d", url, code);
    file_ops::deletefile(part);
    file_ops::deletefile(target);
    return false;
}

bool YoutubeDlUpdateTask::fetchArchive(const std::string& url, const std::string& target) {
    const std::string& key = updatePublicKey();
    if (key.empty()) {
        debugLog("no update public key (FERROTUNE_UPDATE_PUBKEY): " + url + " is not installed");
        return false;
    }
    const std::string sig = target + ".sig";
    if (!fetch(url, target)) return false;
    std::string why;
    bool ok = fetch(url + ".sig", sig) && UpdateSignature::verify(target, sig, key, why);
    file_ops::deletefile(sig);
    if (!ok) {
        debugLog("update archive refused: " + (why.empty() ? "no signature at " + url + ".sig" : why));
        file_ops::deletefile(target);
    }
    return ok;
}

bool YoutubeDlUpdateTask::downloadCaBundle() {
    if (RunPythonManage::instance()->checkCaBundle()) return true;
    const std::string ca = root + "cacert.pem";
    const std::string& server = updateEndpoint();
    if (!fetch(server.empty() ? "" : server + "/ca/cacert.pem", ca)) {
        debugLog("download cacert failed!");
        file_ops::deletefile(ca);
        return false;
    }
    return true;
}

void YoutubeDlUpdateTask::checkPython() {
    const std::string archive = root + kRuntime + ".zip";
    const std::string runtime = root + kRuntime;
    debugLogf("checkPython: %s ", archive);
    if (runtimeInstalled(root) && !exists(archive)) {
        debugLogf("zipfile exgist: %s ", archive);
        return;
    }
    if (YoutubePythonTask::pythonStarted()) {
        // Its files are in use by this process: the waiting archive is installed at the next start.
        debugLog("python3 runs: the runtime is replaced at the next start");
        return;
    }
    removeAll(runtime);
    const std::string shipped = RunPythonManage::instance()->pythonZip();
    debugLog("copy python soruce: " + shipped);
    debugLog("desc python dir: " + archive);
    boost::system::error_code ec;
    const bool haveShipped = !shipped.empty() && fs::exists(shipped, ec);
    if (haveShipped && fs::equivalent(shipped, archive, ec)) {
        // The host ships the archive at the data folder's own path: unpack it where it is.
    } else {
        // Never from an older archive that waited here: from the shipped one or the server.
        file_ops::deletefile(archive);
        if (haveShipped) {
            boost::system::error_code copyEc;
            fs::copy_file(shipped, archive, fs::copy_options::overwrite_existing, copyEc);
            if (copyEc) debugLog("copy of " + shipped + " failed: " + copyEc.message());
        } else {
            debugLogf("python not found: %s, error: %s ", shipped,
                      std::string(ec.category().name()) + ":" + std::to_string(ec.value()));
            const std::string& server = updateEndpoint();
            if (!fetchArchive(server.empty() ? "" : server + "/youtube-dl/python3.zip", archive)) {
                debugLog("download python3.zip failed!");
                return;
            }
        }
    }
    if (!exists(archive)) return;
    // Only the runtime's own folder may come out of its archive.
    if (unzip(archive, root, std::string(kRuntime) + "/", kMaxUnpackedBytes)) {
        file_ops::deletefile(archive);
    } else {
        // A half-unpacked runtime must not be started; the archive stays for the next start.
        debugLog("python3.zip could not be unpacked: the runtime is removed");
        removeAll(runtime);
    }
}

bool YoutubeDlUpdateTask::checkVersion() {
    auto known = [](const Package& p) { return p.pending || p.cached > 0; };
    if (known(gPackages[0]) && known(gPackages[1])) return false;
    const std::string installed = root + kVersionFile;
    const std::string check = root + kVersionCheckFile;
    for (Package& p : gPackages) {
        p.cached = readEntry(installed, p.key).version;
        p.pending = false;
    }
    const std::string& server = updateEndpoint();
    if (!fetch(server.empty() ? "" : server + "/youtube-dl/version.json", check)) {
        debugLog("download version.json failed!");
        return false;
    }
    const std::string scripts = RunPythonManage::instance()->scriptsDir();
    bool any = false;
    for (Package& p : gPackages) {
        const int64_t remote = readEntry(check, p.key).version;
        if (remote > p.cached || !fileExists(scripts + p.mark)) {
            p.cached = remote;
            p.pending = true;
        }
        any = any || p.pending;
    }
    if (any) return true;
    debugLog("no new version script to update");
    file_ops::deletefile(check);
    return false;
}

void YoutubeDlUpdateTask::updateScript() {
    const std::string check = root + kVersionCheckFile;
    auto m = RunPythonManage::instance();
    for (Package& p : gPackages) {
        if (!p.pending) continue;
        const VersionEntry e = readEntry(check, p.key);
        const std::string archive = m->scriptsDir() + e.name;
        if (!bareFileName(e.name) || !isHttpsUrl(e.url)) {
            debugLog(std::string("version file entry refused for ") + p.key + ": name \"" + e.name +
                     "\" must be a bare file name and url \"" + e.url + "\" https");
            debugLog(p.failedText);
            continue;
        }
        if (!fetchArchive(e.url, archive)) {
            debugLog(p.failedText);
            continue;
        }
        if (unzip(archive, m->tmpScriptsDir(), "", kMaxUnpackedBytes)) {
            p.pending = false;
            file_ops::deletefile(archive);
        }
    }
}

bool YoutubeDlUpdateTask::promoteScripts() {
    for (const Package& p : gPackages)
        if (p.pending) return false;
    auto m = RunPythonManage::instance();
    const std::string staging = m->tmpScriptsDir();
    const std::string scripts = m->scriptsDir();
    // The new version is recorded only once its files are all in the scripts folder; else the
    // staged files and the old version stay, and the next start tries again.
    if (!file_ops::movedir(staging, scripts)) {
        debugLog("moving " + staging + " into " + scripts + " failed: the installed version stays");
        return false;
    }
    removeAll(staging);
    promoteVersionFile();
    return true;
}

void YoutubeDlUpdateTask::promoteVersionFile() {
    const std::string check = root + kVersionCheckFile;
    if (!fileExists(check)) return;
    file_ops::deletefile(root + kVersionFile);
    file_ops::renamefile(check, root + kVersionFile);
}
