// Extraction exports: page parses, searches, download formats, the extractor's start and
// the four URL lookups (which use the extractor manager only, not the facade), and
// unzipfile (on the caller's thread, without the facade's start-up).
#include "extractor/RunPythonManage.h"
#include "interface/WorkImplement.h"
#include "interface/export_guard.h"

using exports::guard;
using exports::text;

extern "C" {

// Turns host calls into extractor work along two routes. Parses, searches and format requests go
// through the WorkImplement singleton and return an id, while the update and the URL lookups go to
// RunPythonManage directly. After a caught exception the id functions return 0, which no drawn id
// equals because the counter starts at 1.
int parseUtubedlUrl(const char* url, const char* cookies) {
    return guard(0, [&] { return WorkImplement::instance()->parseUtubedlUrl(text(url), text(cookies)); });
}

int search(const char* keyword, const char* cookies) {
    return guard(0, [&] { return WorkImplement::instance()->search(text(keyword), text(cookies)); });
}

int parseUrl(int filetype, const char* sourceUrl, int quality, const char* subtitleFormat,
             const char* subtitleLan, const char* savelocation, const char* cookiesfile,
             bool usehightquality, const char* param) {
    return guard(0, [&] {
        return WorkImplement::instance()->parseUrl(filetype, text(sourceUrl), quality,
                                                   text(subtitleFormat), text(subtitleLan),
                                                   text(savelocation), text(cookiesfile),
                                                   usehightquality, text(param));
    });
}

int requestFromRemoteWwebServer(const char* request, const char* cookiesfile) {
    return guard(0, [&] {
        return WorkImplement::instance()->requestFromRemoteWwebServer(text(request), text(cookiesfile));
    });
}

void checkUpdateYoutbueDl(const char* paths) {
    // The update is a static call, so this export fetches neither singleton itself; any start-up
    // has to happen inside the call.
    guard([&] { RunPythonManage::checkUpdateYoutbueDl(text(paths)); });
}

bool isUrlInSupportedSites(const char* url) {
    // A false has three possible sources: the URL is not in the lists, the lists are not loaded
    // yet, or an exception was caught. The host cannot take an early false as final.
    return guard(false, [&] { return RunPythonManage::instance()->isUrlInSupportedSites(text(url)); });
}

bool isSearchlistUrl(const char* url) {
    return guard(false, [&] { return RunPythonManage::instance()->isSearchlistUrl(text(url)); });
}

bool isSearchMixedUlr(const char* url) {
    return guard(false, [&] { return RunPythonManage::instance()->isSearchMixedUlr(text(url)); });
}

bool isLoginCookiesTagMatched(const char* url, const char* tag) {
    return guard(false, [&] {
        return RunPythonManage::instance()->isLoginCookiesTagMatched(text(url), text(tag));
    });
}

void unzipfile(const char* zipPath) {
    // Calling the static member without instance() is deliberate: fetching the singleton here
    // would start the engine just to unpack an archive.
    guard([&] { WorkImplement::unzipfile(text(zipPath)); });
}

}  // extern "C"
