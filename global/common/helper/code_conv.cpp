/*
 * Converts text between code pages through a wide string, leaving both halves of the work to the
 * platform layer.
 */
#include "global/common/helper/code_conv.h"

#include <cstring>

#include "global/common/helper/trackerr.h"
#include "platform/platform.h"

namespace common {
namespace helper {

std::string code_conv::convert(const std::string& src, unsigned srcCodePage, unsigned dstCodePage) {
    // Like the OS calls this mirrors, the text ends at its first NUL.
    const std::string text(src.c_str());
    // The pivot between the two pages: 936 to 65001 decodes GBK into it, then encodes it as UTF-8.
    std::wstring wide;
    if (!platform::multiByteToWide(srcCodePage, text, wide)) {
        FT_THROW_TRACKERR("common::helper::code_conv::convert", "code_conv", "len > 0");
    }
    std::string out;
    if (!platform::wideToMultiByte(dstCodePage, wide, out)) {
        FT_THROW_TRACKERR("common::helper::code_conv::convert", "code_conv", "len > 0");
    }
    return out;
}

boost::shared_array<wchar_t> code_conv::utf8_to_wide(const std::string& utf8) {
    std::wstring wide;
    platform::multiByteToWide(platform::kCodePageUtf8, std::string(utf8.c_str()), wide);
    // One element extra for the terminator, so an empty wide text still yields a valid array.
    boost::shared_array<wchar_t> arr(new wchar_t[wide.size() + 1]);
    // memcpy counts bytes: 3 characters of 4 bytes each copy 12.
    std::memcpy(arr.get(), wide.data(), wide.size() * sizeof(wchar_t));
    arr[wide.size()] = L'\0';
    return arr;
}

}  // namespace helper
}  // namespace common
