// Facade exports: proxy, file queries, remote requests, termination.
#include "interface/WorkImplement.h"
#include "interface/export_guard.h"

using exports::guard;
using exports::text;

extern "C" {

// Forwards proxy settings, queries and shutdown to the one WorkImplement object. The two query
// exports return the id under which the answer arrives later, or 0 when an exception was caught.
void setProxyServer(const char* proxy, const char* proxyUserPwd) {
    guard([&] { WorkImplement::instance()->setProxyServer(text(proxy), text(proxyUserPwd)); });
}

int queryFileDownloadedInformation(const char* path) {
    return guard(0, [&] { return WorkImplement::instance()->queryFileDownloadedInformation(text(path)); });
}

int performRemoteUrl(const char* url, const char* data, bool post) {
    return guard(0, [&] { return WorkImplement::instance()->performRemoteUrl(text(url), text(data), post); });
}

void terminationAll(void) {
    // As instance() runs first, a host that calls this before anything else still starts the
    // engine, then ends it.
    guard([&] { WorkImplement::instance()->terminationAll(); });
}

}  // extern "C"
