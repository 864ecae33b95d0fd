// What the playback device does with each block that arrives, so that the sound the server holds
// ahead of it stays at a target: a cushion as large as the arrival jitter seen lately, and no
// more.
//
// The device tells it, for each block as it arrives, how much of the stream's sound is still
// ahead (or how long ago the stream ran out). From that it keeps:
// - the level: what an on-time block finds ahead, smoothed (from the median of the first
//   arrivals on); a block far earlier than that (a burst) starts it afresh;
// - the jitter: how far below the level blocks have arrived lately, as far as the next block
//   found the level again (a block the program dropped lowers the level for good: no jitter), a
//   peak that decays by half every kJitterHalfLife;
// - the cushion: kMarginMs plus the jitter, in whole periods of kMarginMs (a server that plays
//   in periods holds whole ones ahead; jitter up to kStrayMs over a period is held in it), at
//   most kMaxCushionMs. A second peak of the same lateness, up to a period (and kStrayMs), halves
//   only every kLongJitterHalfLife: a machine that is mostly idle makes a block late by a few ms
//   only minutes apart, and each would otherwise find the cushion gone again;
// - the drift: how fast the level moves by itself (the sender's clock against the sound card's):
//   the median of its slopes over three seconds, taken each second for the last nine, of the
//   level less all that the device did to it (leads, time run dry, rate, bursts) - or, where the
//   stream ran down to nothing more than once in that time, the slope over all of it (PipeWire
//   shows a slow sender only as the stream running out now and then); a stream that ran out for
//   longer than drift explains lost a block (or had one held up), a step that the free level
//   leaves out. Beyond kHoldMin the stream plays at a rate that takes it out all the time;
//   below, as written, sample for sample, but for a slow sender's drift that a line through the
//   last minute's free levels shows (see Track()).
// The cushion grows after late blocks and shrinks back when they stop: a block that comes after
// the stream has run out is led in by kMarginMs of silence, and the blocks after it arrive with
// its lateness ahead of them, which the level keeps. Where the level stays above the cushion (by
// more than a band: kEngageMs, or half the jitter when that is more) for kSettle, the stream plays
// faster until it is back at the cushion; a short excess harms nothing. Where the level stays
// below kLowMs for kLowSettle, it plays slower until kMarginMs + kEngageMs (or the cushion, if
// less) are ahead again; where it stays below the cushion by more than the band for kSettle (the
// cushion grew after a block that was late by less than the level), up to the cushion. kLowMs is
// most of a period: a server that plays in whole periods (PipeWire) plays a period of silence
// where it finds less than a period, so a stream with less ahead is running out already; a
// stream led in by a period arrives with about that much ahead.
// Faster and slower are by kMinRate to kMaxRate beyond the drift's rate, in proportion to the
// error. So both the drift between the two clocks and the excess a burst leaves are taken out,
// with a pitch change of a fraction of a per cent.
//
// Where playing faster has not turned the level down within kProbe (from where it was heading
// while it strayed), the writer fills the queue again as it empties (it keeps its blocks queued,
// or more arrives than plays): there is nothing to drain, and the stream plays on until the level
// has moved by itself (it fell, or it climbs with a fast sender). That is judged only once the
// drain should have taken out two periods: a server that plays in periods shows the level falling
// a period at a time. A stream that starts, or starts again after running out for longer than
// jitter explains, is led in by the cushion.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

class PlaybackSteering {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr double kMarginMs = 4.0;         // the least ahead of an arriving block
    static constexpr double kStartJitterMs = 2.0;    // assumed before any arrival is measured
    static constexpr double kMaxCushionMs = 40.0;
    static constexpr std::chrono::seconds kJitterHalfLife{30};
    static constexpr std::chrono::minutes kLongJitterHalfLife{5};
    static constexpr double kRestartAfterMs = 120.0; // ran out longer: a new start, not jitter
    static constexpr double kJumpMs = 10.0;          // this much early: the level starts afresh
    static constexpr double kEngageMs = 2.0;
    static constexpr double kReleaseMs = 0.5;
    static constexpr double kStrayMs = 1.0;          // what readings of the level stray by
    static constexpr double kLowMs = kMarginMs - kStrayMs;  // a period, less what readings stray by
    static constexpr double kGainPerMs = 0.0005;     // rate per ms of error: a 2 s time constant
    static constexpr double kMinRate = 0.002;
    static constexpr double kMaxRate = 0.008;
    static constexpr double kHoldMin = 0.0003;       // a drift below this is corrected now and then
    static constexpr double kHoldMax = 0.005;        // the most drift taken out all the time
    static constexpr std::chrono::seconds kSettle{3};
    static constexpr std::chrono::milliseconds kLowSettle{250};
    static constexpr std::chrono::seconds kProbe{2};

    // A block arrives: `aheadMs` of the stream's sound are still to be played before it, or, when
    // the stream has run out, it did so `dryForMs` ago. Returns the silence (ms) to lead the
    // block in with; Step() is the step to play it at.
    double OnArrival(Clock::time_point now, double aheadMs, double dryForMs);

    // Nothing is known any more (a new stream, sound discarded): the next block starts afresh.
    void Restart() { started_ = false; }

    // Input frames per output frame: above 1 plays faster, draining what is ahead.
    double Step() const { return 1.0 + rate_; }
    double CushionMs() const;
    double LevelMs() const { return level_; }
    double JitterMs() const { return jitter_; }
    double Drift() const { return drift_; }

private:
    double Start();
    void Late(double ms);
    void Measure(double aheadMs, double elapsedMs);
    void Steer(Clock::time_point now, double elapsedMs);
    void Track(Clock::time_point now);
    double LongDrift() const;
    double Hold() const { return holding_ ? drift_ : 0.0; }

    bool started_ = false;
    int levelSamples_ = 0;  // arrivals in the level since it was last started afresh
    Clock::time_point lastArrival_{};
    double level_ = 0.0;
    std::array<double, 8> first_{};  // the first arrivals' aheads, for the level's start
    double jitter_ = kStartJitterMs;
    double longJitter_ = 0.0;  // the same peak up to a period, kept longer
    double lastAhead_ = 0.0;
    double dip_ = 0.0;  // how far below the level the last block arrived
    double rate_ = 0.0;
    double drift_ = 0.0;
    bool holding_ = false;
    int steering_ = 0;  // +1 draining, -1 filling, 0 at the drift's rate
    int straying_ = 0;  // the side the level is off to, since strayingSince_, from strayedFrom_
    Clock::time_point strayingSince_{};
    double strayedFrom_ = 0.0;
    // What the device did to the level since the start, and the level less it (the free level)
    // once a second over the last seconds.
    double own_ = 0.0;
    struct Free {
        Clock::time_point at;
        double level;
    };
    std::array<Free, 64> free_{};
    std::size_t freeCount_ = 0;
    bool rebase_ = false;  // the stream ran out for longer than drift explains since the last free level
    std::array<Clock::time_point, 2> ranOutAt_{};  // the stream's last two run-outs, the last first
    // While draining: since when, from which level heading which way (ms per ms), and how much
    // it should have lowered it by now.
    Clock::time_point drainingSince_{};
    double drainedFrom_ = 0.0;
    double heading_ = 0.0;
    double drainExpected_ = 0.0;
    bool refilled_ = false;  // draining did not lower the level, then at refillLevel_
    double refillLevel_ = 0.0;
    bool under_ = false;  // below the cushion by more than the band, since underSince_
    Clock::time_point underSince_{};
    double fillTo_ = 0.0;  // while filling: the level to fill to
};
