// PCM coder subcommand: pcm2mp3 PCMFILE OUT RATE CHANNELS encodes raw 16-bit interleaved PCM
// into OUT through the coder exports, in 64 KiB chunks (each stamped with the bytes fed so
// far), and waits for the coder's end (-1).
#include <cstdlib>
#include <fstream>
#include <vector>

#include "host/Host.h"

namespace {

// The caller picks this id, unlike the exports that return one. Begin, encode, close and the final
// wait must all use the same value.
const int kCoderId = 1;

HOST_COMMAND("pcm2mp3", "PCMFILE OUT RATE CHANNELS",
             "Encodes raw 16-bit PCM into an mp3 with the PCM coder.\n"
             "Encodes raw 16-bit interleaved PCM (1 or 2 CHANNELS at RATE Hz) into the mp3 OUT with\n"
             "the PCM coder (beginLameMp3Coder, encodeMp3FromPcmdata, closeLameMp3Coder).",
             [](const std::vector<std::string>& a) {
    if (a.size() < 4) {
        host::reportError("usage: pcm2mp3 PCMFILE OUT RATE CHANNELS");
        return host::kExitUsage;
    }
    const int channels = std::atoi(a[3].c_str());
    // atoi gives 0 for text that is not a number, so such input is refused here as well.
    if (channels != 1 && channels != 2) {
        host::reportError("CHANNELS must be 1 or 2");
        return host::kExitUsage;
    }
    std::ifstream in(a[0], std::ios::binary);
    if (!in) {
        host::reportError("cannot read " + a[0]);
        return host::kExitUsage;
    }
    auto begin = FT_EXPORT(beginLameMp3Coder);
    auto encode = FT_EXPORT(encodeMp3FromPcmdata);
    auto close = FT_EXPORT(closeLameMp3Coder);
    begin(kCoderId, a[1].c_str(), std::atoi(a[2].c_str()), channels, 0, 0);
    // 65536 bytes is a multiple of both frame sizes (2 bytes mono, 4 stereo), so a full chunk does
    // not split a sample.
    std::vector<char> chunk(64 * 1024);
    long long fed = 0;
    // A short last read fails the stream but still leaves bytes, which gcount() lets through.
    // 150000 bytes arrive as 65536, 65536 and 18928; the next read yields 0 and ends the loop.
    while (in.read(chunk.data(), std::streamsize(chunk.size())) || in.gcount() > 0) {
        const int n = int(in.gcount());
        fed += n;
        encode(kCoderId, chunk.data(), n, int(fed));
    }
    close(kCoderId);
    // Waits for the end code itself, not for just any code under this id. count() comes first so
    // that operator[] does not insert an entry.
    const bool ended = host::waiter().waitFor([&] {
        std::lock_guard<std::mutex> g(host::events().m);
        return host::events().codes.count(kCoderId) && host::events().codes[kCoderId] == FT_MP3_FINISHED;
    }, 120000);
    if (!ended) {
        host::reportError("the coder did not finish (no file written)");
        return host::kExitFailed;
    }
    // The end code is not enough for success; the output must also exist.
    return host::exists(a[1]) ? host::kExitDone : host::kExitFailed;
});

}  // namespace
