#include "download/dash/ResolveUrl.h"

namespace dash {

namespace {

struct Parts {
    std::string scheme, authority, path, query, fragment;
    bool hasScheme = false, hasAuthority = false, hasQuery = false, hasFragment = false;
};

// The split of RFC 3986 appendix B.
Parts split(const std::string& s) {
    Parts p;
    size_t i = 0;
    const size_t colon = s.find_first_of(":/?#");
    if (colon != std::string::npos && s[colon] == ':' && colon > 0) {
        p.scheme = s.substr(0, colon);
        p.hasScheme = true;
        i = colon + 1;
    }
    if (s.compare(i, 2, "//") == 0) {
        const size_t end = s.find_first_of("/?#", i + 2);
        p.authority = s.substr(i + 2, end == std::string::npos ? std::string::npos : end - i - 2);
        p.hasAuthority = true;
        i = end == std::string::npos ? s.size() : end;
    }
    const size_t pathEnd = s.find_first_of("?#", i);
    p.path = s.substr(i, pathEnd == std::string::npos ? std::string::npos : pathEnd - i);
    i = pathEnd == std::string::npos ? s.size() : pathEnd;
    if (i < s.size() && s[i] == '?') {
        const size_t end = s.find('#', i);
        p.query = s.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
        p.hasQuery = true;
        i = end == std::string::npos ? s.size() : end;
    }
    if (i < s.size() && s[i] == '#') {
        p.fragment = s.substr(i + 1);
        p.hasFragment = true;
    }
    return p;
}

// Section 5.2.4.
std::string removeDotSegments(std::string in) {
    std::string out;
    while (!in.empty()) {
        if (in.compare(0, 3, "../") == 0) {
            in.erase(0, 3);
        } else if (in.compare(0, 2, "./") == 0) {
            in.erase(0, 2);
        } else if (in.compare(0, 3, "/./") == 0) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
            in = in.size() == 3 ? std::string("/") : in.substr(3);
            const size_t last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            const size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

// Section 5.2.3.
std::string merge(const Parts& base, const std::string& refPath) {
    if (base.hasAuthority && base.path.empty()) return "/" + refPath;
    const size_t slash = base.path.rfind('/');
    return slash == std::string::npos ? refPath : base.path.substr(0, slash + 1) + refPath;
}

std::string compose(const Parts& t) {
    std::string s;
    if (t.hasScheme) s += t.scheme + ":";
    if (t.hasAuthority) s += "//" + t.authority;
    s += t.path;
    if (t.hasQuery) s += "?" + t.query;
    if (t.hasFragment) s += "#" + t.fragment;
    return s;
}

}  // namespace

std::string resolveUrl(const std::string& base, const std::string& ref) {
    const Parts r = split(ref);
    const Parts b = split(base);
    Parts t;
    if (r.hasScheme) {
        t = r;
        t.path = removeDotSegments(r.path);
    } else {
        t.scheme = b.scheme;
        t.hasScheme = b.hasScheme;
        if (r.hasAuthority) {
            t.authority = r.authority;
            t.hasAuthority = true;
            t.path = removeDotSegments(r.path);
            t.query = r.query;
            t.hasQuery = r.hasQuery;
        } else {
            t.authority = b.authority;
            t.hasAuthority = b.hasAuthority;
            if (r.path.empty()) {
                t.path = b.path;
                t.query = r.hasQuery ? r.query : b.query;
                t.hasQuery = r.hasQuery || b.hasQuery;
            } else {
                t.path = removeDotSegments(r.path[0] == '/' ? r.path : merge(b, r.path));
                t.query = r.query;
                t.hasQuery = r.hasQuery;
            }
        }
    }
    t.fragment = r.fragment;
    t.hasFragment = r.hasFragment;
    return compose(t);
}

}  // namespace dash
