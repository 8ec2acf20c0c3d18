// File utility exports: each runs on the caller's thread through the facade.
#include "interface/WorkImplement.h"
#include "interface/export_guard.h"

using exports::guard;
using exports::text;

extern "C" {

// Runs file operations as members of the facade singleton, so even a plain rename starts the
// engine when it is the first call.
void renamefile(const char* from, const char* to) {
    guard([&] { WorkImplement::instance()->renamefile(text(from), text(to)); });
}

void deletefile(const char* path) {
    guard([&] { WorkImplement::instance()->deletefile(text(path)); });
}

void movefile(const char* file, const char* folder) {
    guard([&] { WorkImplement::instance()->movefile(text(file), text(folder)); });
}

void movedir(const char* from, const char* to) {
    guard([&] { WorkImplement::instance()->movedir(text(from), text(to)); });
}

int getfilesize(const char* path) {
    // A 0 is ambiguous: an empty file, a failed lookup, a file of 2 GiB or more and a caught
    // exception all give it.
    return guard(0, [&] { return WorkImplement::instance()->getfilesize(text(path)); });
}

}  // extern "C"
