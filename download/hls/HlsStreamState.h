// HlsStreamState: where one HLS stream stands, with every change of it in one place.
//
// Two parts that move apart:
//  - Course, moved by the host and by the run itself:
//      Idle --run start--> Running --run end--> Idle
//      Running --pause (a stream not live)--> Paused      (the run winds down, keeps its files)
//      any --stopDownload--> FinishingLive                 (no new segments; what is queued is
//                                                           joined, then the output finished)
//      any --cancel--> Stopped                             (final: never runs again)
//    A run start leaves Stopped alone; pause and the run's end leave Paused, FinishingLive and
//    Stopped alone.
//  - Intake, what the run concluded about its segments, reset at every run start and only
//    ever raised: Open < Ended (no further segment: a failure was reported, or the live
//    refresh gave up) < Refused (the playlist was refused, and that was reported) < Finished
//    (the output is complete and reported). Finished and Refused count as ended too.
// Beside them, whether the stream is live: marked once (by a parse or by the record's
// "ISLIVE" line) and kept; a live stream ignores pause.
//
// Ownership: a member of its stream. Threads: any; every part is atomic, every change one
// atomic step.
#pragma once

#include <atomic>

class HlsStreamState {
public:
    enum class Course { Idle, Running, Paused, FinishingLive, Stopped };
    enum class Intake { Open, Ended, Refused, Finished };

    // Transitions of the course.
    void startRun() {
        moveCourse([](Course c) { return c == Course::Stopped ? c : Course::Running; });
        intake_ = Intake::Open;
    }
    void endRun() {
        moveCourse([](Course c) { return c == Course::Running ? Course::Idle : c; });
    }
    // False (and nothing changes) for a live stream.
    bool pause() {
        if (live_) return false;
        moveCourse([](Course c) {
            return c == Course::Stopped || c == Course::FinishingLive ? c : Course::Paused;
        });
        return true;
    }
    void finishLive() {
        moveCourse([](Course c) { return c == Course::Stopped ? c : Course::FinishingLive; });
    }
    void stop() { course_ = Course::Stopped; }

    // Transitions of the intake.
    void end() { raiseIntake(Intake::Ended); }
    void refuse() { raiseIntake(Intake::Refused); }
    void finish() { raiseIntake(Intake::Finished); }

    // True when this call marked the stream live.
    bool markLive() { return !live_.exchange(true); }

    Course course() const { return course_; }
    Intake intake() const { return intake_; }
    bool running() const { return course_ == Course::Running; }
    bool stopped() const { return course_ == Course::Stopped; }
    bool finishingLive() const { return course_ == Course::FinishingLive; }
    bool ended() const { return intake_ != Intake::Open; }
    bool refused() const { return intake_ == Intake::Refused; }
    bool finished() const { return intake_ == Intake::Finished; }
    bool live() const { return live_; }

    // The run stops taking segments without a word: a cancel, or a stream that is not live
    // no longer running (paused, finishing, or its run over).
    bool cutShort() const { return stopped() || (!live_ && !running()); }
    // A run whose intake is over finishes the output it has joined: a live recording unless
    // cancelled (what it has is the recording), another stream only when its intake stayed
    // open and it still runs.
    bool finishesOutput() const { return !stopped() && (live_ || (!ended() && running())); }

private:
    template <class F>
    void moveCourse(F next) {
        Course c = course_;
        while (!course_.compare_exchange_weak(c, next(c))) {
        }
    }
    void raiseIntake(Intake to) {
        Intake i = intake_;
        while (i < to && !intake_.compare_exchange_weak(i, to)) {
        }
    }

    std::atomic<Course> course_{Course::Idle};
    std::atomic<Intake> intake_{Intake::Open};
    std::atomic<bool> live_{false};
};
