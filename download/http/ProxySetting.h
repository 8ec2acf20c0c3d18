// ProxySetting: the proxy a transfer goes through: the server ("" for none) and its
// "user:password" ("" for none). A plain value.
// The process-wide setting that the host gives (setProxyServer) is kept here too: whoever
// makes a downloader or an extractor task reads current() and hands the value to what it
// makes; a PerformTask reads it before each request. The setting has its own lock, a leaf
// (nothing is taken under it, no callback runs under it); current() and setCurrent() may be
// called from any thread.
#pragma once

#include <string>

struct ProxySetting {
    std::string server;
    std::string userPwd;

    static ProxySetting current();
    static void setCurrent(const ProxySetting& proxy);
    // A proxy text fit for the debug log: any user:password part is cut out.
    static std::string redact(const std::string& server);
};
