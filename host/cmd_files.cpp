// File subcommands: query, rename, delete, move, movedir, size. The file exports return
// nothing, so each command looks at the disk afterwards and fails (exit 1, with a message)
// when nothing changed.
#include <sys/stat.h>

#include "host/Host.h"

namespace {

// Gives 0 to go on, or the usage exit code for the command to return as it stands. Extra arguments
// pass unnoticed, as only too few are refused.
int needArgs(const std::vector<std::string>& a, size_t n, const char* usage) {
    if (a.size() < n) {
        host::reportError(std::string("usage: ") + usage);
        return host::kExitUsage;
    }
    return 0;
}

// Reports and hands back the failure code in one expression, so a command can write "return
// fail(...)".
int fail(const std::string& what) {
    host::reportError(what);
    return host::kExitFailed;
}

// Trailing slashes go first, so "a/b//" gives "b" and not an empty name. The loop stops at one
// character, which keeps "/" from being emptied there; its result is still "", the part after the
// slash.
std::string baseName(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// stat follows symbolic links, so a link to a folder counts as one. A path that cannot be examined
// gives false, the same as a plain file.
bool isDir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

HOST_COMMAND("query", "PATH",
             "Queues a file query and waits for its answer.\n"
             "Queues a file query (queryFileDownloadedInformation) and waits for its answer\n"
             "(always zeros: the path is not examined).",
             [](const std::vector<std::string>& a) {
    if (int rc = needArgs(a, 1, "query PATH")) return rc;
    int id = FT_EXPORT(queryFileDownloadedInformation)(a[0].c_str());
    host::printEvent("id", {{"id", host::num(id)}});
    // Only the presence of a code under this id ends the wait; its value is not looked at. The
    // limit is in milliseconds and the message below repeats it as 10 s, so change both together.
    bool ok = host::waiter().waitFor([&] {
        std::lock_guard<std::mutex> g(host::events().m);
        return host::events().codes.count(id) > 0;
    }, 10000);
    return ok ? host::kExitDone : fail("no answer to the query within 10 s");
});

HOST_COMMAND("rename", "FROM TO",
             "Renames a file or folder.\n"
             "Renames a file or folder (renamefile), replacing a file at TO; across file systems it\n"
             "copies, then removes FROM. Exit 1 when nothing changed.",
             [](const std::vector<std::string>& a) {
    if (int rc = needArgs(a, 2, "rename FROM TO")) return rc;
    // Without this test a missing FROM with an existing TO would pass the check after the call and
    // be reported as renamed.
    if (!host::exists(a[0])) return fail("rename: " + a[0] + ": no such file or folder");
    FT_EXPORT(renamefile)(a[0].c_str(), a[1].c_str());
    // Both halves are needed: FROM still there means nothing moved, and TO missing means the data
    // did not arrive under the new name.
    if (host::exists(a[0]) || !host::exists(a[1]))
        return fail("rename: " + a[0] + " was not renamed to " + a[1] +
                    " (target exists as a folder, or not writable)");
    return host::kExitDone;
});

HOST_COMMAND("delete", "PATH",
             "Deletes a file or an empty folder.\n"
             "Deletes a file or an empty folder (deletefile); a folder with anything in it stays.\n"
             "Exit 1 when PATH is still there.",
             [](const std::vector<std::string>& a) {
    if (int rc = needArgs(a, 1, "delete PATH")) return rc;
    // A path that was never there would look deleted afterwards, so it is refused first.
    if (!host::exists(a[0])) return fail("delete: " + a[0] + ": no such file or folder");
    FT_EXPORT(deletefile)(a[0].c_str());
    if (host::exists(a[0])) return fail("delete: " + a[0] + " is still there (not writable?)");
    return host::kExitDone;
});

HOST_COMMAND("move", "FILE FOLDER",
             "Moves a file into a folder.\n"
             "Moves FILE into FOLDER, keeping its name (movefile): copied, then removed. FOLDER must\n"
             "exist (it is not created). Exit 1 when FILE was not moved.",
             [](const std::vector<std::string>& a) {
    if (int rc = needArgs(a, 2, "move FILE FOLDER")) return rc;
    if (!host::exists(a[0])) return fail("move: " + a[0] + ": no such file");
    FT_EXPORT(movefile)(a[0].c_str(), a[1].c_str());
    // Rebuilds where the file should land, as the export does not tell: "/a/b.txt" into "/c" gives
    // "/c/b.txt". A slash at the end of FOLDER only doubles the separator, which POSIX paths
    // allow.
    const std::string target = a[1] + "/" + baseName(a[0]);
    // A file of that name may have been in FOLDER before, so the target alone proves nothing; FILE
    // must be gone too.
    if (host::exists(a[0]) || !host::exists(target))
        return fail("move: " + a[0] + " was not moved into " + a[1]);
    return host::kExitDone;
});

HOST_COMMAND("movedir", "FROM TO",
             "Moves a folder's contents into another folder.\n"
             "Moves the contents of folder FROM into folder TO (movedir), creating the folders the\n"
             "files need; FROM is removed once every file is copied. Exit 1 when FROM is still there.",
             [](const std::vector<std::string>& a) {
    if (int rc = needArgs(a, 2, "movedir FROM TO")) return rc;
    // Asks for a folder, not mere existence, so a plain file is turned away before the library
    // sees it.
    if (!isDir(a[0])) return fail("movedir: " + a[0] + ": no such folder");
    FT_EXPORT(movedir)(a[0].c_str(), a[1].c_str());
    // The contents are copied under TO, then the source folder is removed.
    if (host::exists(a[0]))
        return fail("movedir: the contents of " + a[0] + " were not moved to " + a[1] +
                    " (target inside the source, or not writable)");
    return host::kExitDone;
});

HOST_COMMAND("size", "PATH",
             "Prints a file's size in bytes.\n"
             "Prints a file's size in bytes (getfilesize; 0 for files of 2 GiB and more).",
             [](const std::vector<std::string>& a) {
    if (int rc = needArgs(a, 1, "size PATH")) return rc;
    if (!host::exists(a[0])) return fail("size: " + a[0] + ": no such file");
    // The export answers in an int, which ends at 2147483647. A printed 0 can therefore be an
    // empty file or one too large to express.
    int size = FT_EXPORT(getfilesize)(a[0].c_str());
    host::printEvent("size", {{"path", host::str(a[0].c_str())}, {"size", host::num(size)}});
    return host::kExitDone;
});

}  // namespace
