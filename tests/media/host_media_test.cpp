// The host program's media commands end with the right result and exit code.
#include <gtest/gtest.h>

#include "media_test_util.h"

namespace {
std::string host(const std::string& args, int* rc) {
    return mt::runCommand(std::string(mt::q(FT_HOST_PATH)) + " " + args + " 2>/dev/null", rc);
}
}  // namespace

TEST(HostMedia, ConvertMergeAndJoinCommands) {
    ftest::ScratchDir dir;
    const std::string src = dir / "in.mp4";
    ASSERT_TRUE(mt::makeAvMp4(src, 2));
    int rc = -1;
    std::string out = host("convert-mp3 " + mt::q(src) + " 320", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("convertVideoToMp3 id="), std::string::npos) << out;
    // The command takes kilobits per second and the probe reports bits, so 320 becomes 320000.
    EXPECT_EQ(mt::num(mt::streamOf(mt::probe(src + ".mp3"), "audio")["bit_rate"]), 320000);

    const std::string v = dir / "v.mp4", a = dir / "a.m4a";
    ASSERT_TRUE(mt::ffmpeg("-i " + mt::q(src) + " -map 0:v -c copy " + mt::q(v)));
    ASSERT_TRUE(mt::ffmpeg("-i " + mt::q(src) + " -map 0:a -c copy " + mt::q(a)));
    out = host("merge " + mt::q(v) + " " + mt::q(a), &rc);
    EXPECT_EQ(rc, 0) << out;
    // A merge reports the fixed FT_COMBINE_ID, so the expected text can be built without reading
    // an id from the output.
    EXPECT_NE(out.find("merged id=" + std::to_string(FT_COMBINE_ID)), std::string::npos) << out;
    EXPECT_EQ(mt::probe(v)["streams"].size(), 2u);

    out = host("merge " + mt::q(dir / "none.mp4") + " " + mt::q(dir / "none.m4a"), &rc);
    EXPECT_EQ(rc, 1) << out;

    // The join takes a whole folder, so the segments get one of their own, away from the mp4 and
    // m4a files made above. The result lands in that same folder.
    ftest::ScratchDir segs;
    ASSERT_TRUE(mt::ffmpeg("-i " + mt::q(src) + " -c copy -f mpegts " + mt::q(segs / "a.ts")));
    ASSERT_TRUE(mt::ffmpeg("-i " + mt::q(src) + " -c copy -f mpegts " + mt::q(segs / "b.ts")));
    out = host("--json join " + mt::q(segs.path()), &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("\"event\":\"joined\""), std::string::npos) << out;
    // Both segments are copies of the same clip and carry the same timestamps. A span of twice one
    // segment, about 4 seconds, shows that the second was moved behind the first; laid over each
    // other they would span only about 2.
    EXPECT_NEAR(mt::packetSpan(segs / "result.mp4"), 2 * mt::packetSpan(segs / "a.ts"), 0.05);
}
