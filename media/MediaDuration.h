// The duration probe: a media file's length in whole seconds (fraction dropped), 0 when it
// cannot be opened or read, or when the container gives no length. Caller's thread.
#pragma once

#include <string>

namespace media {

int mediaDuration(const std::string& path);

}  // namespace media
