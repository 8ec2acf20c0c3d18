/*
 * Turns a keyword into a suggestion request and the reply into the JSON list handed to the host.
 * setKeyword has to come before run, which builds the URL from the stored query, fetches it
 * through the shared PerformTask, passes the body to parseReply and fires the callback with the
 * job's id. A missing URL or request object, or a reply that does not parse, ends the run without
 * a callback, so an id may stay unanswered.
 */
#include "suggest/Associate.h"

#include <json/json.h>

#include <cstdio>
#include <cstdlib>

#include "download/http/PerformTask.h"
#include "global/common/helper/never_destroyed.h"
#include "interface/FunCallback.h"

namespace {

std::string setting(const char* name, const char* fallback) {
    // A variable that is set but empty counts as unset and gives the fallback.
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// The service settings, read once on first use.
struct ServiceSettings {
    std::string host = setting("FERROTUNE_SUGGEST_HOST", "");
    std::string tok = setting("FERROTUNE_SUGGEST_TOK", "Rm3-TzeWq9HdLxN2cyUo7g");
    std::string gbg = setting("FERROTUNE_SUGGEST_GBG", "8KwX5neRbLqT3vhJ7cZs0yMa4GdPf2k");
};

const ServiceSettings& settings() {
    return common::helper::neverDestroyed<const ServiceSettings>([] { return new ServiceSettings; });
}

// An array rather than a pointer, because parseReply takes the wrapper's length from sizeof, less
// the terminating zero.
const char kWrapper[] = "window.google.ac.h(";

}  // namespace

void Associate::setKeyword(const char* keyword) {
    query.clear();
    for (const char* p = keyword ? keyword : ""; *p; ++p) {
        // Plain char may be signed, and then the test for 128 and up would never match.
        const unsigned char c = static_cast<unsigned char>(*p);
        const char* fixed = nullptr;
        switch (c) {
            case ' ': fixed = "%20"; break;
            case '+': fixed = "%2B"; break;
            case '/': fixed = "%2F"; break;
            case '?': fixed = "%3F"; break;
            // The percent sign is encoded too, so a typed "%20" becomes "%2520" and is not taken
            // for a space.
            case '%': fixed = "%25"; break;
            case '#': fixed = "%23"; break;
            case '&': fixed = "%26"; break;
            case '=': fixed = "%3D"; break;
            case ',': fixed = "%2C"; break;
            default: break;
        }
        if (fixed) {
            query += fixed;
        } else if (c >= 128) {
            // Room for '%', two hex digits and the terminating zero. Each byte is encoded by
            // itself, so the UTF-8 pair C3 A9 becomes "%C3%A9".
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            query += hex;
        } else {
            query += static_cast<char>(c);
        }
    }
}

// encodedQuery is appended as it stands, so it must already have gone through setKeyword's
// encoding.
std::string Associate::requestUrl(const std::string& encodedQuery) {
    const ServiceSettings& s = settings();
    if (s.host.empty()) return std::string();
    return "https://" + s.host + "/complete/search?client=youtube&hl=en&gl=gb&sugexp=" +
           "psrt2_3e%2Cytpso.bo.me%3D1%2Cytpso.bo.rm%3D4%2Cytpso.bo.wc%3D5%2Cytpso.bo.fp%3D1.07"
           "%2Cytpso.bo.rp%3D1.57%2Ccfro%3D1%2Cytpso.bo.me%3D0" +
           "&gs_rn=64&gs_ri=youtube&tok=" + s.tok + "&ds=yt&cp=6&gs_id=fl&gs_gbg=" + s.gbg +
           "&q=" + encodedQuery;
}

bool Associate::parseReply(std::string body, std::string& json) {
    // Only the JSONP wrapper goes: its opening and the one ')' that closes it at the end of
    // the body. Parentheses inside the suggestion texts stay.
    const size_t at = body.find(kWrapper);
    if (at != std::string::npos) {
        body.erase(at, sizeof kWrapper - 1);
        const size_t last = body.find_last_not_of(" \t\r\n;");
        // The test against at makes sure the parenthesis lies behind the removed opening. Erasing
        // from last to the end also drops a trailing ';' or line break. A body without the wrapper
        // skips all this and is parsed as plain JSON.
        if (last != std::string::npos && last >= at && body[last] == ')') body.erase(last);
    }

    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(body, root)) return false;
    // Stays null when the reply has another shape or no usable items; the function still succeeds,
    // and the host gets the text null.
    Json::Value result;
    // The second element holds the suggestions, each an array that starts with its text:
    // ["ca",[["cat",0],["car",0]]] gives ["cat","car"].
    if (root.isArray() && root.size() >= 2 && root[1].isArray()) {
        for (const Json::Value& item : root[1]) {
            if (item.isArray() && item.size() >= 1) result.append(item[0]);
        }
    }
    json = Json::StyledWriter().write(result);
    return true;
}

void Associate::run() {
    const std::string url = requestUrl(query);
    // No service configured: nothing is sent, as with a service that cannot be reached.
    if (url.empty() || !request) return;
    const std::string body = request->perform(url, std::string(), false);
    std::string json;
    if (!parseReply(body, json)) return;
    // The text belongs to the local string, so the pointer is valid only until run() returns.
    FunCallback::instance()->fireAssociate(id, json.c_str());
}
