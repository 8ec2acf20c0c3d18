// Code-page conversion. Reentrant, no shared state.
#pragma once

#include <boost/shared_array.hpp>

#include <string>

namespace common {
namespace helper {

class code_conv {
public:
    // Code page 0 is the process's ANSI code page (UTF-8 here); 936 is GBK; 65001 UTF-8.
    // Throws global::trackerr for an unknown code page; unmappable bytes are replaced.
    static std::string convert(const std::string& src, unsigned srcCodePage, unsigned dstCodePage);
    // UTF-8 bytes up to their first NUL, as a NUL-terminated wide (UTF-32) array.
    static boost::shared_array<wchar_t> utf8_to_wide(const std::string& utf8);
};

}  // namespace helper
}  // namespace common
