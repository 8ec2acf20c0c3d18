// The host program's lyrics, tags, duration, pcm2mp3 and rsa commands end with the right
// result and exit code.
#include <gtest/gtest.h>

#include "media_test_util.h"

namespace {

// The shell reads env as assignments for this one run, so a non-empty env must end with a space or
// it would run into the program's path. Standard error is dropped, which lets callers compare the
// returned text exactly.
std::string host(const std::string& args, int* rc, const std::string& env = "") {
    return mt::runCommand(env + mt::q(FT_HOST_PATH) + " " + args + " 2>/dev/null", rc);
}

TEST(HostExtra, LyricsTagsDurationAndPcm) {
    ftest::ScratchDir dir;
    int rc = -1;
    ftest::writeFile(dir / "s.vtt", "WEBVTT\n\n00:00:01.500 --> 00:00:02.000\nhi\n");
    std::string out = host("lyrics " + mt::q(dir / "s.vtt"), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("[00:01.50]hi\n"), std::string::npos) << out;
    host("lyrics " + mt::q(dir / "none.vtt"), &rc);
    EXPECT_EQ(rc, 1);

    // Raw PCM has no header, so the rate and channel count used here have to be given again to
    // pcm2mp3 as "22050 2".
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i sine=sample_rate=22050 -t 3 -ac 2 -f s16le " + mt::q(dir / "a.pcm")));
    out = host("pcm2mp3 " + mt::q(dir / "a.pcm") + " " + mt::q(dir / "a.mp3") + " 22050 2", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(mt::streamOf(mt::probe(dir / "a.mp3"), "audio")["codec_name"].asString(), "mp3");

    out = host("tags " + mt::q(dir / "a.mp3") + " '{\"title\":\"Hi\"}'", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(mt::probe(dir / "a.mp3")["format"]["tags"]["title"].asString(), "Hi");
    EXPECT_EQ(host("duration " + mt::q(dir / "a.mp3"), &rc), "duration path=" + (dir / "a.mp3") + " seconds=3\n");
    EXPECT_EQ(rc, 0);
    host("duration " + mt::q(dir / "none.mp3"), &rc);
    EXPECT_EQ(rc, 1);
}

TEST(HostExtra, RsaRoundTrip) {
    ftest::ScratchDir dir;
    int rc = -1;
    // A 1024-bit key makes ciphertexts of 1024 / 8 = 128 bytes, the length the loop below checks
    // for.
    mt::runCommand("openssl genrsa -traditional -out " + (dir / "k.pem") + " 1024 2>/dev/null && openssl rsa -in " +
                       (dir / "k.pem") + " -pubout -out " + (dir / "p.pem") + " 2>/dev/null",
                   &rc);
    ASSERT_EQ(rc, 0);
    const std::string env = "FERROTUNE_RSA_PUBLIC_KEY=" + (dir / "p.pem") + " FERROTUNE_RSA_PRIVATE_KEY=" + (dir / "k.pem") + " ";
    // A ciphertext of 128 evenly spread bytes has no zero byte in about 61 of 100 cases,
    // (255/256)^128. Twenty misses in a row are therefore very unlikely, about one in a hundred
    // million, and the first whole ciphertext ends the test.
    for (int i = 0; i < 20; ++i) {
        Json::Value v;
        ASSERT_TRUE(Json::Reader().parse(host("--json rsa-encrypt 'text " + std::to_string(i) + "'", &rc, env), v));
        EXPECT_EQ(rc, 0);
        if (v["bytes"].asInt() != 128) continue;  // cut at a zero byte: not a ciphertext any more
        EXPECT_EQ(host("rsa-decrypt " + v["hex"].asString(), &rc, env), "rsaDecrypt text=text " + std::to_string(i) + "\n");
        EXPECT_EQ(rc, 0);
        // An empty public key variable must make encryption end with exit code 1.
        host("rsa-encrypt x", &rc, "FERROTUNE_RSA_PUBLIC_KEY= ");
        EXPECT_EQ(rc, 1);
        return;
    }
    FAIL() << "no whole ciphertext in 20 tries";
}

}  // namespace
