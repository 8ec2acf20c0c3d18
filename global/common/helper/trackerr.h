// global::trackerr: the helper library's one exception type.
// Immutable after construction; safe to copy and read from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace global {

class trackerr : public std::exception {
public:
    trackerr(const char* function, const char* file, int line, const std::string& message,
             int64_t errorCode);
    ~trackerr() override = default;
    const char* what() const noexcept override { return text_.c_str(); }
    virtual int64_t error_code() const { return errorCode_; }

    const std::string& function() const { return function_; }
    const std::string& file() const { return file_; }
    int line() const { return line_; }

private:
    std::string function_;
    std::string file_;
    int line_;
    std::string text_;
    int64_t errorCode_;
};

}  // namespace global

// Throws a trackerr for a failed condition, with the calling thread's last system error.
#define FT_THROW_TRACKERR(func, file, message) \
    throw ::global::trackerr((func), (file), __LINE__, (message), int64_t(::platform::lastError()))
