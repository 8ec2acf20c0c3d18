// RSA through the two exports with a 1024-bit key pair made by the openssl command for each
// test: the length limit (117 bytes encrypt, 118 do not), round trips, texts cut at a zero
// byte, the most bytes written, key settings that are missing or not PEM.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "interface/ferrotune.h"
#include "support/Command.h"
#include "support/ScratchDir.h"

namespace {

class Rsa : public ::testing::Test {
protected:
    // Runs before each test, so each has its own key pair. The exports find the keys through the
    // two environment variables, which hold file paths; the final 1 replaces the paths an earlier
    // test left behind.
    void SetUp() override {
        int rc = -1;
        ftest::runCommand("openssl genrsa -traditional -out " + priv + " 1024 2>/dev/null && openssl rsa -in " + priv +
                              " -pubout -out " + pub + " 2>/dev/null",
                          &rc);
        // The commands are joined by &&, so rc is nonzero if either fails; a fatal failure here
        // keeps the test body from running.
        ASSERT_EQ(rc, 0);
        setenv("FERROTUNE_RSA_PUBLIC_KEY", pub.c_str(), 1);
        setenv("FERROTUNE_RSA_PRIVATE_KEY", priv.c_str(), 1);
    }
    // The result text and how far into a 600-byte 0xAA buffer the call wrote.
    static std::string call(void (*fn)(const char*, char*), const std::string& in, size_t* touched = nullptr) {
        // Far larger than the 129 bytes a call may write, so that a write past that limit lands
        // inside the buffer and is measured.
        std::vector<char> out(600, '\xAA');
        fn(in.c_str(), out.data());
        if (touched) {
            size_t last = 0;
            for (size_t i = 0; i < out.size(); ++i)
                if (out[i] != '\xAA') last = i + 1;
            *touched = last;
        }
        // Reads up to the first zero byte, so a ciphertext that contains one comes back shorter
        // than 128 bytes.
        return std::string(out.data());
    }
    // Must stay declared before priv and pub, whose initialisers use it.
    ftest::ScratchDir dir;
    std::string priv = dir / "priv.pem";
    std::string pub = dir / "pub.pem";
};

TEST_F(Rsa, LengthLimitAndRoundTrip) {
    size_t touched = 0;
    EXPECT_EQ(call(rsaEncrypt, std::string(118, 'x'), &touched), "");
    // Only the terminating zero was written.
    EXPECT_EQ(touched, 1u);
    int roundTrips = 0;
    // The text shrinks by one byte each time, from 117 down to 78 at most. A 128-byte ciphertext
    // is free of zero bytes about 6 times in 10, so three full round trips in 40 tries are all but
    // certain.
    for (int attempt = 0; attempt < 40 && roundTrips < 3; ++attempt) {
        const std::string plain = std::string(117 - attempt, 'a' + attempt % 26);
        const std::string cipher = call(rsaEncrypt, plain, &touched);
        // 128 bytes of ciphertext and the terminator.
        EXPECT_LE(touched, 129u);
        if (cipher.size() < 128) {
            // A ciphertext holding a zero byte (the first one, now and then) is cut there.
            EXPECT_EQ(call(rsaDecrypt, cipher), "");
            continue;
        }
        EXPECT_EQ(call(rsaDecrypt, cipher, &touched), plain);
        EXPECT_LE(touched, 129u);
        ++roundTrips;
    }
    EXPECT_EQ(roundTrips, 3);
}

// Checks against a second implementation, since a round trip alone would also pass if both exports
// shared the same mistake.
TEST_F(Rsa, CiphertextDecryptsWithTheOpensslCommand) {
    for (int attempt = 0; attempt < 40; ++attempt) {
        const std::string plain = "hello " + std::to_string(attempt);
        const std::string cipher = call(rsaEncrypt, plain);
        if (cipher.size() < 128) continue;
        ftest::writeFile(dir / "c.bin", cipher);
        EXPECT_EQ(ftest::runCommand("openssl pkeyutl -decrypt -inkey " + priv + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
                                    (dir / "c.bin")),
                  plain);
        return;
    }
    FAIL() << "no ciphertext without a zero byte in 40 tries";
}

TEST_F(Rsa, EmptyTextAndNonCiphertexts) {
    // PKCS#1 v1.5 pads an empty text to a full block.
    int nonEmpty = 0;
    for (int i = 0; i < 8; ++i) nonEmpty += call(rsaEncrypt, "").empty() ? 0 : 1;
    // A ciphertext that begins with a zero byte reads as empty, about once in 256, so one of the
    // eight may do so.
    EXPECT_GE(nonEmpty, 7);
    EXPECT_EQ(call(rsaDecrypt, ""), "");
    EXPECT_EQ(call(rsaDecrypt, "plain text, not a ciphertext"), "");
    EXPECT_EQ(call(rsaDecrypt, std::string(128, 'z')), "");
    EXPECT_EQ(call(rsaDecrypt, std::string(200, 'z')), "");
}

TEST_F(Rsa, ManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed; the counts are read only after
    // the joins.
    std::vector<int> good(6, 0);
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string plain = "thread " + std::to_string(t) + " call " + std::to_string(i);
                const std::string cipher = call(rsaEncrypt, plain);
                // Ciphertexts cut at a zero byte are not counted, hence the demand for just one
                // success in 20 calls.
                if (cipher.size() == 128 && call(rsaDecrypt, cipher) == plain) ++good[t];
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 6; ++t) EXPECT_GE(good[t], 1) << t;
}

TEST(RsaSettings, NotPemPrintsTheMessageAndAnswersEmpty) {
    ftest::ScratchDir dir;
    ftest::writeFile(dir / "pub.pem", "this is not a PEM block\n");
    setenv("FERROTUNE_RSA_PUBLIC_KEY", (dir / "pub.pem").c_str(), 1);
    // The two settings fail at different stages, a readable file without a key and a file that
    // can't be opened, and so print different messages.
    setenv("FERROTUNE_RSA_PRIVATE_KEY", (dir / "missing.pem").c_str(), 1);
    char out[300];
    std::memset(out, 'q', sizeof out);
    testing::internal::CaptureStdout();
    rsaEncrypt("abc", out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to create RSA");
    EXPECT_EQ(std::string(out), "");
    // Filled again because the first call has already put a zero at the front, which would make
    // the second check pass by itself.
    std::memset(out, 'q', sizeof out);
    testing::internal::CaptureStdout();
    rsaDecrypt("abc", out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to create key BIO");
    EXPECT_EQ(std::string(out), "");
}

TEST(RsaSettings, NoKeysAnswerEmpty) {
    // Other tests in this process may have set both variables.
    unsetenv("FERROTUNE_RSA_PUBLIC_KEY");
    unsetenv("FERROTUNE_RSA_PRIVATE_KEY");
    char out[8] = "xxxxxxx";
    rsaEncrypt("abc", out);
    EXPECT_EQ(std::string(out), "");
    std::strcpy(out, "xxxxxxx");
    rsaDecrypt(nullptr, out);
    EXPECT_EQ(std::string(out), "");
    rsaEncrypt("abc", nullptr);  // no buffer: nothing written, no crash
}

}  // namespace
