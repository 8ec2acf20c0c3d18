// TransferRange: the byte range that one transfer serves, and how much of it is already in
// the file. idx, start and stop are fixed before any transfer of the range runs; writed
// changes under the writer's file lock and is read without a lock (progress, the next
// attempt's offset), hence atomic. The ranged downloader keeps these as its range records.
#pragma once

#include <atomic>
#include <cstdint>

struct TransferRange {
    TransferRange() = default;
    TransferRange(int32_t idx_, int64_t start_, int64_t stop_, int64_t writed_)
        : idx(idx_), start(start_), stop(stop_), writed(writed_) {}

    int32_t idx = 0;
    int64_t start = 0;
    int64_t stop = 0;  // last byte, inclusive; negative when the length is not known
    std::atomic<int64_t> writed{0};

    // Every byte from start to stop is in the file. Exact: a range a byte short is pending.
    bool isComplete() const { return stop > start && start + writed.load() >= stop + 1; }
    // Bytes the range still needs (0 when the length is not known).
    int64_t remaining() const {
        if (stop < start) return 0;
        int64_t r = stop + 1 - start - writed.load();
        return r > 0 ? r : 0;
    }
};
