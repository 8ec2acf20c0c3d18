/*
 * Gives each test a folder with a random name, so that tests running side by side keep apart, and
 * offers small file helpers that work on any path. Reading a missing file gives an empty string,
 * while listing a missing folder throws.
 */
#include "support/ScratchDir.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace ftest {

ScratchDir::ScratchDir(const std::string& base) {
    fs::path p = fs::path(base) / fs::unique_path("ferrotune-test-%%%%-%%%%-%%%%");
    fs::create_directories(p);
    path_ = p.string();
}

ScratchDir::~ScratchDir() {
    boost::system::error_code ec;
    // With the error_code form a failed removal does not throw out of the destructor, which would
    // end the process.
    fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& bytes) {
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream o;
    o << f.rdbuf();
    return o.str();
}

bool exists(const std::string& path) {
    boost::system::error_code ec;
    return fs::exists(path, ec);
}

std::vector<std::string> entryNames(const std::string& folder) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder), end; it != end; ++it) names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace ftest
