// The playback engine's control loop: it holds the fill level that an arriving block finds (what
// the server still holds of the stream ahead of it) at a target latency, by playing the stream a
// fraction of a per cent faster or slower (the rate ratio), so that the sender's and the sound
// card's clocks may drift apart and a burst drains away without an underrun or a dropped block.
//
// For each block, as it arrives:
// - its lateness: how much later than the sender's clock allows it came, against a line under
//   the arrivals of the last 2 minutes (each block is 32 ms of the sender's clock after the one
//   before; the line's slope is the sender's clock's drift against ours). Only arrival times go
//   into it, so neither the server's rendering nor a client that joins the sink reads as
//   lateness;
// - the target latency: a high quantile of the lateness of the last kTargetWindow over its usual
//   lateness (a low quantile) and a margin, in whole periods of the server's rendering, from one
//   period up to what the three blocks of the receiver allow ahead of an arriving block (two
//   blocks) less a period and the dead band. It comes down as soon as the late blocks are out of
//   the window;
// - the filtered fill level: what an on-time block would have found (the level read, plus the
//   block's lateness over the usual), followed slowly where it rises (a burst's excess may go by
//   itself, and harms nothing for a moment) and fast where it falls (towards an underrun);
// - a PI loop on the level's error from the middle of a dead band that lies above the target:
//   within the band the rate ratio is the integral alone (the drift, learnt: with none, the
//   stream plays as written, sample for sample); outside, the integral plus the proportional
//   term, clamped. The integral moves only near the band and not while a stream's level is first
//   read, so a burst's excess drains without winding it up; within the band it is forgotten
//   over kForgetting, so that what a start or a change of target wound into it goes (a drift it
//   carries then draws the level to the band's edge, where the integral learns it again).
// A stream that starts, or starts again after running out for longer than the blocks held up with
// a late one could fill (what the three blocks allow ahead of an arriving one), is led in by
// silence up to the target, with the integral and the lateness's reference afresh, and once its
// level is read it is steered to the band's middle (what a sink takes of a lead-in at once varies
// from server to server, and the dead band would keep it wherever it landed). A block
// that comes after the stream ran out for less (an underrun) is led in by what the level lacks of
// the target then: the gap is heard already, and the cushion is rebuilt at once, not by slowing
// the stream down.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

class LatencyController {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds kTargetWindow{10};
    static constexpr double kTargetQuantile = 0.995;
    static constexpr double kUsualQuantile = 0.25;
    static constexpr double kStartLatenessMs = 2.0;  // assumed until a second of arrivals is seen
    static constexpr double kMarginMs = 1.0;         // over the lateness: what readings stray by
    static constexpr double kHoldLeast = 0.0001;     // a rate ratio nearer 1 than this plays as written
    static constexpr std::chrono::seconds kSettle{2};  // the integral waits while a stream's level is first read
    // The filtered level's time constants: a level that rises (a burst) is followed slowly, one
    // that falls (towards an underrun) fast.
    static constexpr std::chrono::milliseconds kRiseSmoothing{500};
    static constexpr std::chrono::milliseconds kFallSmoothing{125};
    static constexpr double kDeadBandMs = 2.0;
    static constexpr double kIntegrateWithinMs = 4.0;
    static constexpr double kRecentredMs = 0.5;      // a stream led in is steered this near the band's middle
    // The proportional term holds a drift the integral has not learnt yet this far below the band:
    // 1.25 ms at 2500 ppm, within kIntegrateWithinMs, where the integral learns it. With a rise
    // followed over kRiseSmoothing the loop is as damped as at half the gain over 1 s (at this
    // gain over 1 s, Wi-Fi's lateness brought a quarter more drops).
    static constexpr double kProportional = 0.002;   // rate per ms of error: 1 % at 5 ms
    static constexpr double kIntegral = 0.00005;     // rate per ms of error and second: a drift is learnt over some 40 s
    static constexpr std::chrono::milliseconds kForgetting{20000};  // the integral's, within the band
    static constexpr double kMaxDeviation = 0.01;    // of the rate ratio from 1

    struct Arrival {
        Clock::time_point at;
        double aheadMs = 0;   // the fill level it finds; negative: the stream ran out that long ago
        double periodMs = 4;  // the server's rendering granularity
        double blockMs = 32;  // the sound the block carries
        bool queueWasFull = false;  // every block was queued since the last arrival: some dropped
    };
    struct Decision {
        double leadMs = 0;    // silence to lead the block in with
        double ratio = 1;     // input frames per output frame to play it at
    };

    Decision OnArrival(const Arrival& arrival);
    // What was queued has been discarded: the next block starts the stream afresh.
    void Restart() { started_ = false; }

    double TargetMs() const { return targetMs_; }
    double LevelMs() const { return levelMs_; }
    double Ratio() const { return ratio_; }
    double Drift() const { return integral_; }
    double LatenessMs() const { return latenessMs_; }  // the last arrival's
    double UsualLatenessMs() const { return usualLatenessMs_; }
    double SenderDriftMsPerS() const { return senderMsPerS_; }  // how much later each second its blocks come

private:
    struct Lateness {
        Clock::time_point at;
        double ms;
    };
    Decision Start(const Arrival& arrival);
    Decision Underrun(const Arrival& arrival, double targetMs);
    double LatenessOf(const Arrival& arrival);
    double SenderClock(Clock::time_point now, double offset);
    double Target(Clock::time_point now, double periodMs, double blockMs);

    bool started_ = false;
    bool recentring_ = false;  // led in, and not yet steered to the band's middle
    Clock::time_point last_{}, startedAt_{};
    double levelMs_ = 0, slowMs_ = 0, fastMs_ = 0, targetMs_ = 0, integral_ = 0, ratio_ = 1;
    double usualLatenessMs_ = 0;  // a low quantile of the window's lateness
    double latenessMs_ = 0;       // the last arrival's
    // The arrivals against the sender's clock: arrival time less the blocks' time.
    double sent_ = 0;  // the blocks' time since the stream started, ms
    struct Earliest {
        Clock::time_point from;  // the start of its half-second
        Clock::time_point at;
        double ms;
    };
    std::array<Earliest, 256> earliest_{};  // each half-second's earliest: 128 s
    std::size_t earliestCount_ = 0;
    std::array<Lateness, 16> recent_{};    // the last arrivals: half a second at a block every 32 ms
    std::size_t recentCount_ = 0;
    double senderMsPerS_ = 0;  // how much later the sender's blocks come each second: its clock's drift
    // The lateness of the arrivals of the last kTargetWindow (and the last ones before a restart).
    std::array<Lateness, 1024> late_{};
    std::size_t lateCount_ = 0;
};
