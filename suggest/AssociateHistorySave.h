// AssociateHistorySave: one rewrite of the history file with a copy of the list taken when
// the job was posted. Runs on the suggestion worker (so two writes never overlap); takes no
// lock; reports nothing.
#pragma once

#include <string>
#include <vector>

#include "suggest/AssociateBase.h"

class AssociateHistorySave : public AssociateBase {
public:
    AssociateHistorySave(const std::string& path, const std::vector<std::string>& entries)
        : path(path), entries(entries) {}
    ~AssociateHistorySave() override = default;
    // Writes the whole list to a temporary file beside path and renames it into place, so a
    // failed or cut-short write never leaves a truncated history behind. Failures are ignored.
    void run() override;

private:
    std::string path;
    std::vector<std::string> entries;
};
