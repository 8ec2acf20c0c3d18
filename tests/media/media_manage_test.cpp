// MediaManage, the job base, the media exports and the download end-step entries.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <thread>

#include "interface/EngineParts.h"
#include "interface/WorkImplement.h"
#include "interface/ferrotune.h"
#include "media/ConvertMp3.h"
#include "media/MediaManage.h"
#include "media/MergeVideos.h"
#include "media_test_util.h"

TEST(MediaManage, PoolOfTenWithOneWorkerStarted) {
    auto m = MediaManage::instance();
    EXPECT_EQ(m, MediaManage::instance());
    EXPECT_EQ(m->pool().maxThreads(), 10);
    EXPECT_EQ(m->pool().threadCount(), 1);
}

TEST(MediaManage, JobBaseIdsCancelAndCompletion) {
    // Ids are creation milliseconds: two jobs made in the same millisecond share one.
    bool same = false;
    // A pair can fall on either side of a millisecond change, so up to 1000 pairs are tried and
    // one match is enough.
    for (int i = 0; i < 1000 && !same; ++i) {
        ConvertMp3 a("x", 1, 128), b("y", 2, 128);
        same = a.getId() == b.getId();
    }
    EXPECT_TRUE(same);
    ConvertMp3 job("x", 1, 128);
    EXPECT_NEAR(double(job.getId()), double(platform::epochMs()), 5000.0);
    job.invokeCallback();  // nothing stored: nothing happens
    int calls = 0;
    job.setCallback([&] { ++calls; });
    job.invokeCallback();
    EXPECT_EQ(calls, 1);
    // The return value is the state just set, not whether the call worked, so clearing the flag
    // returns false.
    EXPECT_TRUE(job.setCancel(true));
    EXPECT_TRUE(job.isCancel());
    EXPECT_FALSE(job.setCancel(false));
    EXPECT_FALSE(job.isCancel());
    EXPECT_FALSE(job.isFinished());
    EXPECT_EQ(job.getMode(), 2);
}

TEST(MediaExports, IdRulesOfConvertAndCombine) {
    void* lib = dlopen(FT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    auto convert = reinterpret_cast<int (*)(int, const char*, int)>(dlsym(lib, "convertVideoToMp3"));
    auto combine = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(lib, "combineVideo"));
    ASSERT_TRUE(convert && combine);
    // An id of zero or below takes the next value of the counter, and a positive id is used as
    // given. If a is 1, b is 2, the call with 7 returns 7, and the next one gets 3. A null path
    // uses up a number too.
    const int a = convert(0, "/no/such/file.mp4", 128);
    const int b = convert(-5, "/no/such/file.mp4", 128);
    EXPECT_GE(a, 1);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(convert(7, "/no/such/file.mp4", 128), 7);
    EXPECT_EQ(convert(0, nullptr, 128), b + 1);  // the counter did not move for 7
    EXPECT_EQ(combine("/no/v.mp4", "/no/a.m4a"), FT_COMBINE_ID);
    EXPECT_EQ(combine(nullptr, nullptr), FT_COMBINE_ID);
}

TEST(MediaExports, ConvertWithTheHostsIdStillStartsTheEngine) {
    // The export starts the facade whatever id it is given (first call of this process).
    EngineParts& parts = EngineParts::get();
    bool started = false;
    // The old hook is copied before it is replaced. The new one calls the copy, so the media part
    // still starts; calling parts.startMedia there would make it call itself.
    const boost::function<void()> startMedia = parts.startMedia;
    parts.startMedia = [&] {
        started = true;
        if (startMedia) startMedia();
    };
    EXPECT_EQ(::convertVideoToMp3(7, "/no/such/file.mp4", 128), 7);
    EXPECT_TRUE(started);
}

TEST(MediaExports, HostConversionRunsOnTheMediaPool) {
    ftest::CallbackRecorder::install();
    ftest::ScratchDir dir;
    const std::string src = dir / "in.mp4";
    ASSERT_TRUE(mt::makeAvMp4(src, 2));
    // The call returns the id it chose in place of 0, and the callback must be awaited under that
    // one.
    const int id = MediaManage::queueConvertVideoToMp3(0, src, 192);
    ASSERT_TRUE(mt::rec().waitForCount(ftest::CallbackEvent::Mp3, id, 1, 30000));
    ASSERT_EQ(mt::rec().count(ftest::CallbackEvent::Mp3, id), 1);
    // A conversion asked for by the host keeps its source and writes beside it, unlike the
    // download step tested below, which replaces the file.
    EXPECT_TRUE(mt::exists(src));
    EXPECT_EQ(mt::num(mt::streamOf(mt::probe(src + ".mp3"), "audio")["bit_rate"]), 192000);
}

TEST(MediaSteps, ConvertAndMergeStepsEndInTheRightFile) {
    ftest::CallbackRecorder::install();
    EngineParts& parts = EngineParts::get();
    // These hooks are checked first because calling an empty function object throws.
    ASSERT_TRUE(parts.startMedia && parts.makeConvertMp3Step && parts.makeMergeStep);
    ftest::ScratchDir dir;
    const std::string file = dir / "dl.mp4";
    ASSERT_TRUE(mt::makeAvMp4(file, 2));
    auto step = parts.makeConvertMp3Step(901, file, 128);
    // The step does its work on the calling thread, so its result and the file can be checked as
    // soon as run returns. The id 901 is the test's own choice and keeps this step's events apart
    // from those of the others.
    step->run();
    EXPECT_FALSE(step->isCancelled());
    EXPECT_TRUE(step->succeeded());
    Json::Value p = mt::probe(file);
    ASSERT_EQ(p["streams"].size(), 1u);
    EXPECT_EQ(p["streams"][0]["codec_name"].asString(), "mp3");
    // The step run by itself reports one whole-task done.
    EXPECT_EQ(mt::rec().wholeDones(901), 1);

    const std::string v = dir / "v.mp4", a = dir / "a.m4a";
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -t 2 -c:v libx264 -preset ultrafast " + mt::q(v)));
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i sine=sample_rate=44100 -t 2 -c:a aac " + mt::q(a)));
    auto merge = parts.makeMergeStep(902, v, a);
    merge->run();
    EXPECT_FALSE(merge->isCancelled());
    EXPECT_TRUE(merge->succeeded());
    // A merge leaves its result at the video's path and removes the audio file.
    EXPECT_FALSE(mt::exists(a));
    p = mt::probe(v);
    EXPECT_EQ(p["streams"].size(), 2u);
    EXPECT_EQ(mt::rec().wholeDones(902), 1);

    // A step that fails (no audio to convert) says so and leaves the file alone.
    const std::string silent = dir / "silent.mp4";
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -t 1 -c:v libx264 -preset ultrafast " + mt::q(silent)));
    // The sum is taken before the step runs, to show afterwards that a failure left each byte in
    // place.
    const std::string md5 = mt::fileMd5(silent);
    auto failing = parts.makeConvertMp3Step(903, silent, 128);
    failing->run();
    EXPECT_FALSE(failing->succeeded());
    EXPECT_FALSE(failing->isCancelled());
    EXPECT_EQ(mt::fileMd5(silent), md5);
    EXPECT_EQ(mt::rec().count(ftest::CallbackEvent::Done, 903), 0);
}

TEST(MediaSteps, PauseCancelsTheStepAndANewStepRedoesIt) {
    ftest::CallbackRecorder::install();
    EngineParts& parts = EngineParts::get();
    ftest::ScratchDir dir;
    const std::string file = dir / "long.mkv";
    // Ninety seconds of audio give the conversion enough work to be still running when the cancel
    // arrives.
    ASSERT_TRUE(mt::ffmpeg("-f lavfi -i sine=sample_rate=44100 -t 90 -c:a flac " + mt::q(file)));
    const std::string md5 = mt::fileMd5(file);
    auto step = parts.makeConvertMp3Step(904, file, 128);
    std::thread t([&] { step->run(); });
    // The first progress event shows that the conversion is under way, so the cancel hits a
    // running step rather than one that has yet to start.
    mt::rec().waitForCount(ftest::CallbackEvent::Convert, 904, 1, 20000);
    step->cancel();  // from another thread, as a pause does
    // The thread is joined before the step is asked for its result; until then the other thread
    // may still be changing it.
    t.join();
    EXPECT_TRUE(step->isCancelled());
    EXPECT_FALSE(step->succeeded());
    // A cancelled step reports the paused state once and no done, and the source keeps its
    // content, which is what makes a second attempt possible.
    EXPECT_EQ(mt::stateCount(904, FT_STATE_PAUSED), 1);
    EXPECT_EQ(mt::rec().count(ftest::CallbackEvent::Done, 904), 0);
    EXPECT_EQ(mt::fileMd5(file), md5);

    // The cancelled step is not run again. A new one with the same id and file starts over, and
    // the done counted at the end can only be its own, since the first reported none.
    auto again = parts.makeConvertMp3Step(904, file, 128);
    again->run();
    EXPECT_TRUE(again->succeeded());
    // The MP3 has taken the place of the source, so no ".mp3" file may remain beside it.
    EXPECT_FALSE(mt::exists(file + ".mp3"));
    EXPECT_EQ(mt::streamOf(mt::probe(file), "audio")["codec_name"].asString(), "mp3");
    EXPECT_EQ(mt::rec().wholeDones(904), 1);
}
