// Report for failed boost assertions (BOOST_ENABLE_ASSERT_HANDLER is defined for every target).
// The labels are stored as code page 936 bytes; the handler prints and returns.
#include <boost/assert.hpp>

#include <iostream>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
    // "断言失败\n", "表达式:", "调用函数:", "失败文件:", "文件行数:" in GBK.
    static const char kFailed[] = "\xb6\xcf\xd1\xd4\xca\xa7\xb0\xdc\n";
    static const char kExpr[] = "\xb1\xed\xb4\xef\xca\xbd:";
    static const char kFunc[] = "\xb5\xf7\xd3\xc3\xba\xaf\xca\xfd:";
    static const char kFile[] = "\xca\xa7\xb0\xdc\xce\xc4\xbc\xfe:";
    static const char kLine[] = "\xce\xc4\xbc\xfe\xd0\xd0\xca\xfd:";
    std::cout << kFailed;
    std::cout << kExpr << (expr ? expr : "") << std::endl;
    std::cout << kFunc << (function ? function : "") << std::endl;
    std::cout << kFile << (file ? file : "") << std::endl;
    std::cout << kLine << line << std::endl;
}

void assertion_failed_msg(char const* expr, char const* /*msg*/, char const* function,
                          char const* file, long line) {
    assertion_failed(expr, function, file, line);
}

}  // namespace boost
