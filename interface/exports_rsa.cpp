// RSA exports: both run on the caller's thread and write their result text into out.
#include "interface/WorkImplement.h"
#include "interface/export_guard.h"

using exports::guard;
using exports::text;

extern "C" {

void rsaEncrypt(const char* in, char* out) {
    guard([&] {
        WorkImplement::instance();
        WorkImplement::rsaEncrypt(text(in), out);
    });
}

void rsaDecrypt(const char* in, char* out) {
    guard([&] {
        WorkImplement::instance();
        WorkImplement::rsaDecrypt(text(in), out);
    });
}

}  // extern "C"
