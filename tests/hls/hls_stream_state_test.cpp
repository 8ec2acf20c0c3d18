// The HLS stream's state: the orders of host requests and run events that its stream's
// decisions rest on (a cancel that nothing undoes, a stop of a live recording that outlives
// the run's end and a pause, an intake that only rises).
#include <gtest/gtest.h>

#include "download/hls/HlsStreamState.h"

using Course = HlsStreamState::Course;
using Intake = HlsStreamState::Intake;

TEST(HlsStreamState, HostRequestsInAnyOrder) {
    struct Case {
        const char* name;
        bool live;
        void (*events)(HlsStreamState&);
        Course course;
        bool cutShort, finishesOutput;
    } cases[] = {
        {"running", false, [](HlsStreamState& s) { s.startRun(); }, Course::Running, false, true},
        {"paused", false, [](HlsStreamState& s) { s.startRun(); s.pause(); }, Course::Paused, true, false},
        {"live ignores pause", true, [](HlsStreamState& s) { s.startRun(); s.pause(); }, Course::Running, false, true},
        {"cancel is final", false,
         [](HlsStreamState& s) { s.startRun(); s.stop(); s.startRun(); s.pause(); s.finishLive(); },
         Course::Stopped, true, false},
        {"live cancelled", true, [](HlsStreamState& s) { s.startRun(); s.stop(); }, Course::Stopped, true, false},
        {"stop outlives pause and run end", false,
         [](HlsStreamState& s) { s.startRun(); s.finishLive(); s.pause(); s.endRun(); },
         Course::FinishingLive, true, false},
        {"live stopped, its refresh gave up", true,
         [](HlsStreamState& s) { s.startRun(); s.finishLive(); s.end(); }, Course::FinishingLive, false, true},
        {"ended while running", false, [](HlsStreamState& s) { s.startRun(); s.end(); }, Course::Running, false,
         false},
        {"a new run clears stop and intake", false,
         [](HlsStreamState& s) { s.startRun(); s.finishLive(); s.refuse(); s.endRun(); s.startRun(); },
         Course::Running, false, true},
    };
    for (const Case& c : cases) {
        HlsStreamState s;
        if (c.live) {
            EXPECT_TRUE(s.markLive()) << c.name;
        }
        c.events(s);
        EXPECT_EQ(s.course(), c.course) << c.name;
        EXPECT_EQ(s.cutShort(), c.cutShort) << c.name;
        EXPECT_EQ(s.finishesOutput(), c.finishesOutput) << c.name;
        EXPECT_EQ(s.finishingLive(), c.course == Course::FinishingLive) << c.name;
    }
}

TEST(HlsStreamState, IntakeOnlyRises) {
    HlsStreamState s;
    s.startRun();
    EXPECT_FALSE(s.ended());
    s.refuse();
    s.end();  // a refresh that gives up after the refusal
    EXPECT_EQ(s.intake(), Intake::Refused);
    EXPECT_TRUE(s.ended());
    s.finish();
    s.end();  // the live refresh ends after the output was finished
    EXPECT_TRUE(s.finished());
    EXPECT_FALSE(s.refused());
    EXPECT_TRUE(s.markLive());
    EXPECT_FALSE(s.markLive());  // marked once, then kept
    EXPECT_TRUE(s.live());
}
