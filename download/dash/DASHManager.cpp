#include "download/dash/DASHManager.h"

#include <ctime>

#include "download/dash/DOMParser.h"

namespace dash {

namespace {

// The current time in seconds, taken as the file entry takes it: the UTC calendar time of
// now, read back as local time.
time_t fetchTime() {
    const time_t now = std::time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    return std::mktime(&utc);
}

mpd::IMPD* build(xml::DOMParser& parser, time_t fetched) {
    if (!parser.Parse()) return nullptr;
    mpd::IMPD* m = mpd::buildMPD(*parser.GetRootNode());
    if (m) m->SetFetchTime(fetched);
    return m;
}

}  // namespace

mpd::IMPD* DASHManager::Open(const char* path) {
    const time_t fetched = fetchTime();
    xml::DOMParser parser(path ? path : "");
    return build(parser, fetched);
}

mpd::IMPD* DASHManager::OpenFromMemory(const char* buffer, int length) {
    const time_t fetched = fetchTime();
    xml::DOMParser parser(buffer, buffer ? length : 0);
    return build(parser, fetched);
}

}  // namespace dash
