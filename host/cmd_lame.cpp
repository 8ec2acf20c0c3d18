// PCM coder subcommand: pcm2mp3 PCMFILE OUT RATE CHANNELS encodes raw 16-bit interleaved PCM
// into OUT through the coder exports, in 64 KiB chunks (each stamped with the bytes fed so
// far), and waits for the coder's end (-1).
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

#include "host/Host.h"

namespace {

const int kCoderId = 1;

HOST_COMMAND("pcm2mp3", "PCMFILE OUT RATE CHANNELS", [](const std::vector<std::string>& a) {
    if (a.size() < 4) {
        std::cerr << "usage: pcm2mp3 PCMFILE OUT RATE CHANNELS\n";
        return 2;
    }
    const int channels = std::atoi(a[3].c_str());
    if (channels != 1 && channels != 2) {
        std::cerr << "CHANNELS must be 1 or 2\n";
        return 2;
    }
    std::ifstream in(a[0], std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << a[0] << "\n";
        return 2;
    }
    auto begin = host::fn<int (*)(int, const char*, int, int, int, int)>("beginLameMp3Coder");
    auto encode = host::fn<int (*)(int, const void*, int, int)>("encodeMp3FromPcmdata");
    auto close = host::fn<void (*)(int)>("closeLameMp3Coder");
    begin(kCoderId, a[1].c_str(), std::atoi(a[2].c_str()), channels, 0, 0);
    std::vector<char> chunk(64 * 1024);
    long long fed = 0;
    while (in.read(chunk.data(), std::streamsize(chunk.size())) || in.gcount() > 0) {
        const int n = int(in.gcount());
        fed += n;
        encode(kCoderId, chunk.data(), n, int(fed));
    }
    close(kCoderId);
    const bool ended = host::waiter().waitFor([&] {
        std::lock_guard<std::mutex> g(host::events().m);
        return host::events().codes.count(kCoderId) && host::events().codes[kCoderId] == -1;
    }, 120000);
    if (!ended) {
        std::cerr << "the coder did not finish (no file written)\n";
        return 1;
    }
    return host::exists(a[1]) ? 0 : 1;
});

}  // namespace
