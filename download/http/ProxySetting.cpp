#include "download/http/ProxySetting.h"

#include "global/common/helper/never_destroyed.h"
#include "global/common/helper/xthread.h"

namespace {

struct Current {
    common::helper::xrecursive_mutex lock;
    ProxySetting value GUARDED_BY(lock);
};

// Never destroyed: pool threads may start transfers during static destruction.
Current& current() {
    return common::helper::neverDestroyed<Current>([] { return new Current; });
}

}  // namespace

ProxySetting ProxySetting::current() {
    Current& c = ::current();
    common::helper::xlock_guard g(c.lock);
    return c.value;
}

void ProxySetting::setCurrent(const ProxySetting& proxy) {
    Current& c = ::current();
    common::helper::xlock_guard g(c.lock);
    c.value = proxy;
}

std::string ProxySetting::redact(const std::string& proxy) {
    // [scheme://][user[:password]@]host[:port][/...]
    size_t hostStart = proxy.find("://");
    hostStart = hostStart == std::string::npos ? 0 : hostStart + 3;
    // A password may hold '/' or '@' unescaped: cut up to the last '@', redacting too much
    // rather than too little.
    size_t at = proxy.rfind('@');
    if (at == std::string::npos || at < hostStart) return proxy;
    return proxy.substr(0, hostStart) + proxy.substr(at + 1);
}
