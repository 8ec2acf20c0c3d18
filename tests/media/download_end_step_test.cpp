// Segmented downloads that end converted (FT_FLAG_MP3) or merged (FT_FLAG_MERGE), through the library's
// exports. Skipped while the built library has no download engine.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "media_test_util.h"
#include "support/TestServer.h"

namespace {

using DownloadFile = int (*)(const char*, const char*, bool, int, int, const char*);

// The library is opened at run time and the export looked up by name, so a build without
// downloadFile gives a null pointer instead of a link error. Members are initialised in the order
// they are declared, so handle must stay above download, whose initialiser uses it.
struct Library {
    void* handle = dlopen(FT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    DownloadFile download = handle ? reinterpret_cast<DownloadFile>(dlsym(handle, "downloadFile")) : nullptr;
};

}  // namespace

TEST(DownloadEndStep, Mp3FlagEndsAsMp3AndMergeFlagAsOneMergedFile) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr);
    // A library that cannot be opened fails the test; one that merely lacks the export skips it.
    if (!lib.download) GTEST_SKIP() << "this build has no download engine yet";
    mt::rec().installInto(lib.handle);
    ftest::ScratchDir served, saved;
    ASSERT_TRUE(mt::makeAvMp4(served / "clip.mp4", 3));
    // Both tracks are copied out of one clip rather than encoded again, so a.m4a can serve as the
    // reference for the merged audio.
    ASSERT_TRUE(mt::ffmpeg("-i " + mt::q(served / "clip.mp4") + " -map 0:v:0 -c copy " + mt::q(served / "v.mp4")));
    ASSERT_TRUE(mt::ffmpeg("-i " + mt::q(served / "clip.mp4") + " -map 0:a:0 -c copy " + mt::q(served / "a.m4a")));
    ftest::TestServer server;
    for (const char* name : {"clip.mp4", "v.mp4", "a.m4a"})
        server.route(std::string("/") + name, ftest::Reply().bodyFile(served / name));
    ASSERT_GT(server.httpPort(), 0);

    // The name keeps its .mp4 ending although the content becomes MP3. The conversion replaces the
    // file at the save path, and the probe looks at the content.
    const std::string mp3 = saved / "song.mp4";
    const int id1 = lib.download(server.httpUrl("/clip.mp4").c_str(), mp3.c_str(), false, FT_FLAG_MP3, 128, "");
    // The conversion reports a whole-task done, then the task does.
    ASSERT_TRUE(mt::rec().waitForCount(ftest::CallbackEvent::Done, id1, 2, 90000, ftest::CallbackRecorder::isWholeTask));
    Json::Value p = mt::probe(mp3);
    ASSERT_EQ(p["streams"].size(), 1u);
    EXPECT_EQ(p["streams"][0]["codec_name"].asString(), "mp3");
    EXPECT_FALSE(mt::exists(mp3 + ".mp3"));
    EXPECT_FALSE(mt::exists(mp3 + ".new1"));

    const std::string v = saved / "v.mp4", a = saved / "a.m4a";
    // The two addresses and the two save paths are each joined with ';' in the same order, video
    // first. The merged file ends at the first path.
    const int id2 = lib.download((server.httpUrl("/v.mp4") + ";" + server.httpUrl("/a.m4a")).c_str(),
                                 (v + ";" + a).c_str(), false, FT_FLAG_MERGE, 128, "");
    ASSERT_TRUE(mt::rec().waitForCount(ftest::CallbackEvent::Done, id2, 2, 90000, ftest::CallbackRecorder::isWholeTask));
    p = mt::probe(v);
    ASSERT_EQ(p["streams"].size(), 2u);
    EXPECT_EQ(mt::streamOf(p, "video")["codec_name"].asString(), "h264");
    EXPECT_EQ(mt::streamOf(p, "audio")["codec_name"].asString(), "aac");
    // Equal sums show that the merge carried the audio over unchanged instead of encoding it
    // again.
    EXPECT_EQ(mt::streamMd5(v, "0:a:0"), mt::streamMd5(served / "a.m4a", "0:a:0"));
    EXPECT_FALSE(mt::exists(a));
    EXPECT_FALSE(mt::exists(v + ".mp4"));
}
