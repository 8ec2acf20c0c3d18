/*
 * Presents the parts as one stream by mapping a single position to a part and an offset in it.
 * open() must succeed first: it builds the table of part starts and the context through which
 * FFmpeg calls readPacket() and seek(). Seeking just moves pos_; the file is chosen at the next
 * read.
 */
#include "media/ConcatFilesIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace {
// FFmpeg's own buffer size for files.
const int kBufferSize = 32768;
}  // namespace

ConcatFilesIo::ConcatFilesIo(const std::vector<std::string>& parts) : parts_(parts) {}

ConcatFilesIo::~ConcatFilesIo() {
    if (io_) {
        // Freed through io_ because FFmpeg may have replaced the buffer given to it, and
        // avio_context_free() does not free it.
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    if (fd_ >= 0) ::close(fd_);
}

bool ConcatFilesIo::open() {
    if (io_) return true;
    starts_.clear();
    size_ = 0;
    for (const std::string& part : parts_) {
        struct stat st;
        if (::stat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        starts_.push_back(size_);
        size_ += st.st_size;
    }
    starts_.push_back(size_);
    if (parts_.empty() || !openPart(0)) return false;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (!buffer) return false;
    io_ = avio_alloc_context(buffer, kBufferSize, 0, this, &ConcatFilesIo::readPacket, nullptr,
                             &ConcatFilesIo::seek);
    if (!io_) {
        av_free(buffer);
        return false;
    }
    return true;
}

bool ConcatFilesIo::openPart(size_t index) {
    if (index == current_ && fd_ >= 0) return true;
    if (fd_ >= 0) ::close(fd_);
    // Cleared before the open, so a failure leaves no part marked as current.
    current_ = SIZE_MAX;
    fd_ = ::open(parts_[index].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    current_ = index;
    return true;
}

// Sizes 100, 0 and 50 give starts 0, 100, 100, 150. At pos_ 100 the search picks the third part,
// with inPart 0 and left 50. A read stops at its part's end, and the next call goes on in the
// following part.
int ConcatFilesIo::read(uint8_t* buf, int size) {
    if (pos_ >= size_) return AVERROR_EOF;
    // The part holding pos_: the last whose start is not after it (empty parts are passed over).
    size_t i = size_t(std::upper_bound(starts_.begin(), starts_.end() - 1, pos_) - starts_.begin()) - 1;
    if (!openPart(i)) return AVERROR(errno ? errno : EIO);
    const int64_t inPart = pos_ - starts_[i];
    const int64_t left = starts_[i + 1] - pos_;
    ssize_t n;
    do {
        n = ::pread(fd_, buf, size_t(std::min<int64_t>(size, left)), inPart);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return AVERROR(errno);
    // A part shorter than it was when sized: the whole is cut there.
    if (n == 0) return AVERROR_EOF;
    pos_ += n;
    return int(n);
}

int ConcatFilesIo::readPacket(void* opaque, uint8_t* buf, int size) {
    return static_cast<ConcatFilesIo*>(opaque)->read(buf, size);
}

int64_t ConcatFilesIo::seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<ConcatFilesIo*>(opaque);
    whence &= ~AVSEEK_FORCE;
    int64_t to;
    switch (whence) {
    // A size query leaves the position alone.
    case AVSEEK_SIZE:
        return self->size_;
    case SEEK_SET:
        to = offset;
        break;
    case SEEK_CUR:
        to = self->pos_ + offset;
        break;
    case SEEK_END:
        to = self->size_ + offset;
        break;
    default:
        return AVERROR(EINVAL);
    }
    // A target past the end is accepted; the next read there returns AVERROR_EOF.
    if (to < 0) return AVERROR(EINVAL);
    self->pos_ = to;
    return to;
}
