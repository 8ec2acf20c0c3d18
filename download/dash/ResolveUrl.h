// Reference resolution of RFC 3986 (section 5.2): a manifest's BaseURLs and segment URLs
// are resolved level by level against the manifest's own URL. Pure functions.
#pragma once

#include <string>

namespace dash {

// The target URI of reference ref against the absolute URI base ("" ref gives base
// without its fragment).
std::string resolveUrl(const std::string& base, const std::string& ref);

}  // namespace dash
