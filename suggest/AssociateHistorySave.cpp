/*
 * Writes the copied keywords as styled JSON to a sibling file, which replaces the target only
 * after a complete write and close.
 */
#include "suggest/AssociateHistorySave.h"

#include <json/json.h>

#include <boost/filesystem.hpp>

#include <cstdio>

namespace fs = boost::filesystem;

void AssociateHistorySave::run() {
    // An empty list leaves this null, and loadHistoryFile reads that back as no entries.
    Json::Value value;
    for (const std::string& keyword : entries) value.append(keyword);
    const std::string text = Json::StyledWriter().write(value);
    if (text.empty()) return;

    boost::system::error_code ec;
    const fs::path target(path);
    // A name of its own per write, so two processes sharing the folder cannot mix their files.
    const fs::path temp = target.parent_path() / fs::unique_path(target.filename().string() + ".%%%%%%%%.tmp", ec);
    if (ec) return;
    std::FILE* f = std::fopen(temp.string().c_str(), "wb");
    if (!f) return;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose flushes buffered bytes, so a full disk may show up only here.
    const bool closed = std::fclose(f) == 0;
    if (written && closed) fs::rename(temp, target, ec);
    if (!written || !closed || ec) fs::remove(temp, ec);
}
