#include "global/common/helper/trackerr.h"

#include <boost/format.hpp>

namespace global {

trackerr::trackerr(const char* function, const char* file, int line, const std::string& message,
                   int64_t errorCode)
    : function_(function ? function : ""),
      file_(file ? file : ""),
      line_(line),
      errorCode_(errorCode) {
    // "%s %s@[%s]: %s; error_code=%d": the code is printed as the full 64-bit value, so a
    // 32-bit system code with its top bit set (zero-extended) comes out positive.
    text_ = (boost::format("%s %s@[%s]: %s; error_code=%d") % function_ % file_ % line_ %
             message % errorCode_)
                .str();
}

}  // namespace global
