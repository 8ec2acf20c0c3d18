#include "media/lame/LameObject.h"

#include <lame/lame.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <climits>
#include <cmath>

#include "global/common/helper/debug_log.h"
#include "global/common/helper/file_ops.h"
#include "interface/FunCallback.h"
#include "interface/ferrotune_values.h"
#include "media/media_helpers.h"
#include "platform/platform.h"

using common::helper::file_ops;

LameObject::LameObject(int id, const std::string& finalPath, int sampleRate, int channels)
    : id(id), finalPath(finalPath), sampleRate(sampleRate), channels(channels), createdMs(platform::epochMs()) {
    const int64_t size = file_ops::getfilesize64(finalPath);
    progressBase = size > 0 && size <= INT_MAX ? int(size) : 0;
}

LameObject::~LameObject() {
    if (lame) lame_close(lame);
    if (file) std::fclose(file);
}

std::string LameObject::hiddenTempPath(const std::string& finalPath) {
    const size_t slash = finalPath.rfind('/');
    if (slash == std::string::npos) return "." + finalPath;
    return finalPath.substr(0, slash + 1) + "." + finalPath.substr(slash + 1);
}

int LameObject::outputBufferSize(int samples) { return int(1.25 * samples) + 7200 + 1; }

bool LameObject::setUp() {
    // LAME takes one or two channels only; with no rate it would guess one.
    if ((channels != 1 && channels != 2) || sampleRate <= 0) return false;
    // A target with no file name (empty, or a folder's "dir/") can never take the mp3.
    if (finalPath.empty() || finalPath.back() == '/') return false;
    file = openTemp();
    if (!file) return false;
    lame = lame_init();
    if (!lame) return false;
    lame_set_in_samplerate(lame, sampleRate);
    lame_set_num_channels(lame, channels);
    lame_set_quality(lame, 2);
    return lame_init_params(lame) >= 0;
}

std::FILE* LameObject::openTemp() {
    // Created, never truncated: a file of the user's that has the hidden name stays, and the
    // coder takes another hidden name beside it. Read back when the first frame is filled in.
    const std::string preferred = tempPath;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::FILE* f = std::fopen(tempPath.c_str(), "w+bx");
        if (f || errno != EEXIST) return f;
        boost::system::error_code ec;
        const boost::filesystem::path random = boost::filesystem::unique_path(".%%%%%%%%", ec);
        if (ec) return nullptr;
        tempPath = preferred + random.string();
    }
    return nullptr;
}

bool LameObject::ensureBuffer(int bytes) {
    if (capacity >= bytes) return true;
    mp3Buffer.reset(new unsigned char[size_t(bytes)]);
    capacity = bytes;
    return true;
}

void LameObject::write(int bytes) {
    if (bytes > 0 && std::fwrite(mp3Buffer.get(), 1, size_t(bytes), file) != size_t(bytes)) writeFailed = true;
}

void LameObject::encodeRun() {
    tempPath = hiddenTempPath(finalPath);
    const bool ready = setUp();
    debugLogf("initLame, samplerate: %d,  channels: %d", sampleRate, channels);
    debugLogf("encodeRun, source: %s,  timestamp: %s", finalPath, tempPath);
    if (!ready) {
        // Nothing will be encoded: the target stays as it is and the temporary file goes.
        debugLogf("LameObject::encodeRun set-up failed: %s", finalPath);
        if (lame) lame_close(lame);
        lame = nullptr;
        if (file) {
            std::fclose(file);
            file = nullptr;
            file_ops::deletefile(tempPath);
        }
    }
    boost::shared_ptr<PcmBuffer> chunk;
    // The chunks are taken also after a failed set-up, so their memory is freed as they come.
    while (queue.take(chunk) && !chunk->end) {
        if (!lame) continue;
        try {
            encode(*chunk);
        } catch (...) {
            writeFailed = true;  // a chunk lost (no memory for its buffer): the mp3 is not placed
        }
    }
    debugLog("LameObject::encodeRun close");
    close();
}

void LameObject::encode(const PcmBuffer& chunk) {
    const int frameBytes = 2 * channels;  // one 16-bit sample per channel
    const int samples = chunk.length / frameBytes;
    ensureBuffer(outputBufferSize(samples));
    const short* pcm = reinterpret_cast<const short*>(chunk.data.get());
    int n = 0;
    if (samples > 0) {
        n = channels == 2 ? lame_encode_buffer_interleaved(lame, const_cast<short*>(pcm), samples, mp3Buffer.get(), capacity)
                          : lame_encode_buffer(lame, pcm, pcm, samples, mp3Buffer.get(), capacity);
    }
    write(n);
    const double percent = double(chunk.timestamp) / double(progressBase) * 100.0;
    debugLogf("LameObject::encode, length: %d, timestamp: %d, write:%d, progess: %lf", chunk.length,
              chunk.timestamp, n, percent);
    // With no file at the target there is no base: the quotient is not a number.
    if (!std::isfinite(percent) || percent < 0 || percent >= double(INT_MAX)) return;
    if (lastPercent < int(percent)) {
        lastPercent = int(percent);
        debugLogf("LameObject::encode progess: %d", lastPercent);
        FunCallback::instance()->fireMp3ConvertProgress(id, lastPercent);
    }
}

void LameObject::close() {
    if (lame) {
        ensureBuffer(outputBufferSize(0));
        write(lame_encode_flush(lame, mp3Buffer.get(), capacity));
        // LAME's first frame is a placeholder for the stream's length and gapless data: fill it.
        if (!writeFailed) lame_mp3_tags_fid(lame, file);
        if (std::fclose(file) != 0) writeFailed = true;
        file = nullptr;
        lame_close(lame);
        lame = nullptr;
        // The target is replaced in one step, and only by a complete file.
        if (writeFailed || !media::renameOver(tempPath, finalPath)) {
            debugLogf("LameObject::close the mp3 could not be placed: %s", finalPath);
            file_ops::deletefile(tempPath);
        }
    }
    // Every coder ends with this, placed or not (a set-up, write or rename failure included):
    // the host learns that the coder is over. A failure leaves the target as it was.
    FunCallback::instance()->fireMp3ConvertProgress(id, FT_MP3_FINISHED);
}
