// Segmented downloads that end converted (flag 1) or merged (flag 2), through the library's
// exports. Skipped while the built library has no download engine.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "media_test_util.h"

namespace {

// A static file server with byte ranges, on 127.0.0.1 and a port the system picks.
const char* kServer = R"PY(
import http.server, os, re, sys
root = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_HEAD(self): self.serve(False)
    def do_GET(self): self.serve(True)
    def serve(self, body):
        path = os.path.join(root, os.path.basename(self.path.split('?')[0]))
        if not os.path.isfile(path):
            self.send_response(404); self.send_header('Content-Length', '0'); self.end_headers(); return
        size = os.path.getsize(path); start, end = 0, size - 1
        m = re.match(r'bytes=(\d*)-(\d*)', self.headers.get('Range', ''))
        if m:
            if m.group(1): start = int(m.group(1))
            if m.group(2): end = min(int(m.group(2)), size - 1)
            self.send_response(206); self.send_header('Content-Range', 'bytes %d-%d/%d' % (start, end, size))
        else:
            self.send_response(200)
        self.send_header('Accept-Ranges', 'bytes'); self.send_header('Content-Length', str(end - start + 1))
        self.end_headers()
        if body:
            with open(path, 'rb') as f:
                f.seek(start); self.wfile.write(f.read(end - start + 1))
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

struct RangeServer {
    pid_t pid = -1;
    int port = 0;
    explicit RangeServer(const std::string& root) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            execl("/usr/bin/python3", "python3", "-c", kServer, root.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(fds[1]);
        FILE* f = fdopen(fds[0], "r");
        if (f && fscanf(f, "%d", &port) != 1) port = 0;
        if (f) fclose(f);
    }
    ~RangeServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
    }
};

using DownloadFile = int (*)(const char*, const char*, bool, int, int, const char*);

struct Library {
    void* handle = dlopen(FT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    DownloadFile download = handle ? reinterpret_cast<DownloadFile>(dlsym(handle, "downloadFile")) : nullptr;
    void useRecorder() {
        reinterpret_cast<void (*)(DownloadDoneCallback)>(dlsym(handle, "setDownloadDoneCallback"))(mt::mtDone);
        reinterpret_cast<void (*)(ConvertProgressCallback)>(dlsym(handle, "setConvertProgressCallback"))(mt::mtProgress);
        reinterpret_cast<void (*)(DownloadOperateStateCallback)>(dlsym(handle, "setDownloadOperateStateCallback"))(mt::mtState);
    }
};

}  // namespace

TEST(DownloadEndStep, Flag1EndsAsMp3AndFlag2AsOneMergedFile) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr);
    if (!lib.download) GTEST_SKIP() << "this build has no download engine yet";
    lib.useRecorder();
    mt::TempDir served, saved;
    ASSERT_TRUE(mt::makeAvMp4(served / "clip.mp4", 3));
    ASSERT_TRUE(mt::ffmpeg("-i " + mt::q(served / "clip.mp4") + " -map 0:v:0 -c copy " + mt::q(served / "v.mp4")));
    ASSERT_TRUE(mt::ffmpeg("-i " + mt::q(served / "clip.mp4") + " -map 0:a:0 -c copy " + mt::q(served / "a.m4a")));
    RangeServer server(served.path());
    ASSERT_GT(server.port, 0);

    const std::string mp3 = saved / "song.mp4";
    const int id1 = lib.download(server.url("clip.mp4").c_str(), mp3.c_str(), false, 1, 128, "");
    // The conversion reports done -1, then the task does.
    ASSERT_TRUE(mt::rec().waitFor([&] { return mt::rec().count("done", id1, -1) >= 2; }, 90000));
    Json::Value p = mt::probe(mp3);
    ASSERT_EQ(p["streams"].size(), 1u);
    EXPECT_EQ(p["streams"][0]["codec_name"].asString(), "mp3");
    EXPECT_FALSE(mt::exists(mp3 + ".mp3"));
    EXPECT_FALSE(mt::exists(mp3 + ".new1"));

    const std::string v = saved / "v.mp4", a = saved / "a.m4a";
    const int id2 = lib.download((server.url("v.mp4") + ";" + server.url("a.m4a")).c_str(),
                                 (v + ";" + a).c_str(), false, 2, 128, "");
    ASSERT_TRUE(mt::rec().waitFor([&] { return mt::rec().count("done", id2, -1) >= 2; }, 90000));
    p = mt::probe(v);
    ASSERT_EQ(p["streams"].size(), 2u);
    EXPECT_EQ(mt::streamOf(p, "video")["codec_name"].asString(), "h264");
    EXPECT_EQ(mt::streamOf(p, "audio")["codec_name"].asString(), "aac");
    EXPECT_EQ(mt::streamMd5(v, "0:a:0"), mt::streamMd5(served / "a.m4a", "0:a:0"));
    EXPECT_FALSE(mt::exists(a));
    EXPECT_FALSE(mt::exists(v + ".mp4"));
}
