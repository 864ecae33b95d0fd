// The playback device's steering against a simulated stream: a sender whose blocks of 32 ms
// arrive by its own clock (fast, slow, late, in bursts), a receiver with three blocks, and a sink
// that plays in real time and stops when it runs out, or one that plays in whole periods (as
// PipeWire does: a period that finds less than a period's sound plays silence, and the sound
// waits for more). What the device would hand the server is played at the step the steering asks
// for.
#include "winapi/playback_steering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace {

using Clock = PlaybackSteering::Clock;
constexpr double kBlockMs = 32.0;

// Milliseconds since the simulation's start, on the steering's clock.
Clock::time_point At(double ms)
{
    return Clock::time_point{} + std::chrono::hours(1) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

struct Played {
    double at;         // when the block arrived
    double latencyMs;  // from its arrival to its first sample heard
    double step;
};

class Stream {
public:
    // periodMs: 0 for a sink that plays the stream as it comes, else its period.
    explicit Stream(double periodMs = 0.0) : periodMs_(periodMs) {}

    // One block arriving at `at` (ms). False when the receiver had no free block (dropped).
    bool Arrive(double at)
    {
        double ahead = 0.0, dry = 0.0, waits = 0.0;  // waits: for the next period to start
        if (periodMs_ > 0.0) {
            for (; nextPeriod_ <= at; nextPeriod_ += periodMs_) {
                if (buffered_ >= periodMs_) {
                    buffered_ -= periodMs_;
                    ranOutAt_ = -1.0;
                } else if (started_ && ranOutAt_ < 0.0) {
                    ranOutAt_ = nextPeriod_;
                    gaps.push_back(nextPeriod_);
                }
            }
            // What the server holds, and how long ago the stream ran out.
            ahead = buffered_;
            if (ranOutAt_ >= 0.0)
                dry = at - ranOutAt_;
            waits = nextPeriod_ - at;
        } else {
            buffered_ -= at - last_;
            ahead = buffered_;
            if (buffered_ < 0) {
                dry = -buffered_;
                ahead = buffered_ = 0.0;
                if (started_)
                    gaps.push_back(at);
            }
        }
        last_ = at;
        // The receiver's three blocks: one is playing, and those fully ahead.
        if (ahead >= 2 * kBlockMs) {
            drops.push_back(at);
            return false;
        }
        const double lead = steering.OnArrival(At(at), dry > 0.0 ? 0.0 : ahead, started_ ? dry : 1e9);
        started_ = true;
        played.push_back({at, waits + ahead + lead, steering.Step()});
        buffered_ += lead + kBlockMs / steering.Step();
        return true;
    }
    double Ahead(double at) const { return std::max(buffered_ - (at - last_), 0.0); }
    // The server falls behind: it plays `ms` of silence in place of the stream, which then plays
    // that much later.
    void Hiccup(double ms) { buffered_ += ms; }

    // The latencies of the blocks that arrived in [from, to).
    std::vector<double> Latencies(double from, double to) const
    {
        std::vector<double> out;
        for (const Played& p : played)
            if (p.at >= from && p.at < to)
                out.push_back(p.latencyMs);
        return out;
    }
    static double Band(const std::vector<double>& v)
    {
        return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
    }
    std::size_t CountIn(const std::vector<double>& events, double from, double to) const
    {
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [&](double t) { return t >= from && t < to; }));
    }

    PlaybackSteering steering;
    std::vector<Played> played;
    std::vector<double> gaps, drops;

private:
    double periodMs_;
    double buffered_ = 0.0;  // ms of sound in the stream at last_
    double last_ = 0.0;
    bool started_ = false;
    // Periods: the next one's start (the grid is off the sender's by a fraction of a period), and
    // the start of the first silent one since the last that played sound (-1 while it plays).
    double nextPeriod_ = 0.3;
    double ranOutAt_ = -1.0;
};

// A sender whose clock runs `ppm` fast, for `seconds`, each block late by jitter(k) ms.
void Send(Stream& stream, double ppm, double seconds, const std::function<double(int)>& jitter = {},
          double from = 0.0)
{
    const double interval = kBlockMs / (1.0 + ppm * 1e-6);
    const int blocks = static_cast<int>(seconds * 1000 / interval);
    for (int k = 0; k < blocks; ++k)
        stream.Arrive(from + k * interval + (jitter ? jitter(k) : 0.0));
}

// On time but for what a machine adds: a fraction of a millisecond, and now and then two.
TEST(PlaybackSteering, ASteadyStreamPlaysAsWrittenAtTheCushion)
{
    for (const double periodMs : {0.0, 4.0}) {
        SCOPED_TRACE(periodMs > 0.0 ? "a sink that plays in periods" : "a sink that plays as it comes");
        Stream stream(periodMs);
        std::mt19937 random(3);
        std::uniform_real_distribution<double> jitter(0.0, 0.3);
        // And for half a second, all 1.5 ms late (a path or a thread slower for a while).
        Send(stream, 0, 60, [&](int k) {
            return jitter(random) + (k % 40 == 39 ? 2.0 : 0.0) + (k >= 400 && k < 416 ? 1.5 : 0.0);
        });
        for (const Played& p : stream.played)
            ASSERT_EQ(p.step, 1.0) << "steered at " << p.at << " ms";
        EXPECT_TRUE(stream.gaps.empty());
        EXPECT_TRUE(stream.drops.empty());
        // The cushion a start assumes, in whole periods, and what waits for the next period.
        const double cushion = std::ceil(PlaybackSteering::kStartJitterMs / PlaybackSteering::kMarginMs + 1.0) *
                               PlaybackSteering::kMarginMs;
        EXPECT_LE(stream.played.back().latencyMs, cushion + periodMs);
    }
}

struct Drift {
    double ppm;
    double periodMs = 0.0;  // of a sink that plays in whole periods
};

void PrintTo(const Drift& d, std::ostream* out)
{
    *out << d.ppm << " ppm";
    if (d.periodMs > 0.0)
        *out << ", played in periods of " << d.periodMs << " ms";
}

class DriftingSender : public ::testing::TestWithParam<Drift> {};

// Without steering, 1000 ppm is 1 ms a second: a fast sender fills the three blocks within a
// minute and then loses a block every 32 s; a slow one runs dry every few seconds.
TEST_P(DriftingSender, IsHeldWithinABandWithoutGapsOrDrops)
{
    Stream stream(GetParam().periodMs);
    Send(stream, GetParam().ppm, 150);
    const std::vector<double> settled = stream.Latencies(30000, 150000);
    EXPECT_LT(Stream::Band(settled), 12.0) << "the latency was not held";
    EXPECT_EQ(stream.CountIn(stream.gaps, 30000, 150000), 0u) << "the stream ran dry after the start";
    EXPECT_EQ(stream.CountIn(stream.drops, 0, 150000), 0u) << "blocks were dropped: the queue filled up";
    EXPECT_LT(*std::max_element(settled.begin(), settled.end()), 25.0);
    for (const Played& p : stream.played)
        ASSERT_LE(std::abs(p.step - 1.0), PlaybackSteering::kMaxRate + 1e-12);
    std::printf("%+.0f ppm: latency %.1f..%.1f ms after 30 s, drift measured %+.0f ppm\n", GetParam().ppm,
                *std::min_element(settled.begin(), settled.end()),
                *std::max_element(settled.begin(), settled.end()), stream.steering.Drift() * 1e6);
}

INSTANTIATE_TEST_SUITE_P(Each, DriftingSender,
                         ::testing::Values(Drift{1000}, Drift{-1000}, Drift{100}, Drift{-100},
                                           Drift{43}, Drift{3000}, Drift{-3000}));
INSTANTIATE_TEST_SUITE_P(InPeriods, DriftingSender,
                         ::testing::Values(Drift{2500, 4}, Drift{-2500, 4}, Drift{1000, 4}, Drift{-1000, 4},
                                           Drift{100, 4}, Drift{-100, 4}));

// A lost block takes a block's worth out of what is ahead at once, and the stream runs out for
// most of a block: no drift. A slow sender on a network that loses a block every 4 s is still
// played at its own drift, and the drift does not run the stream dry in between.
TEST(PlaybackSteering, ALostBlockIsNotTakenForDrift)
{
    Stream stream;
    const double ppm = -2500;
    const double interval = kBlockMs / (1.0 + ppm * 1e-6);
    std::vector<double> lost;
    for (int k = 0; k * interval < 150000; ++k) {
        if (k % 125 == 124)
            lost.push_back(k * interval);
        else
            stream.Arrive(k * interval);
    }
    EXPECT_NEAR(stream.steering.Drift(), ppm * 1e-6, 0.0005) << "the drift measured is not the sender's";
    std::size_t gaps = 0;  // but those the lost blocks leave
    for (double g : stream.gaps)
        if (g >= 30000 && std::none_of(lost.begin(), lost.end(), [&](double l) { return g > l && g < l + 2 * kBlockMs; }))
            ++gaps;
    EXPECT_EQ(gaps, 0u) << "the stream ran dry between the lost blocks";
    EXPECT_TRUE(stream.drops.empty());
}

TEST(PlaybackSteering, ASmallDriftIsCorrectedNowAndThenAndPlaysAsWrittenOtherwise)
{
    Stream stream;
    Send(stream, 50, 300);
    const auto asWritten = std::count_if(stream.played.begin(), stream.played.end(),
                                         [](const Played& p) { return p.step == 1.0; });
    EXPECT_GT(static_cast<double>(asWritten) / static_cast<double>(stream.played.size()), 0.8);
    EXPECT_LT(Stream::Band(stream.Latencies(30000, 300000)), 6.0);
}

// Left alone, a slow sender's small drift runs the stream down to the low mark again and again,
// and there a block a few ms late finds nothing ahead: a gap every minute or so at 100 ppm.
TEST(PlaybackSteering, ASlowSendersSmallDriftIsTakenOutAllTheTime)
{
    for (const double ppm : {-100.0, -200.0}) {
        SCOPED_TRACE(std::to_string(ppm) + " ppm");
        Stream stream;
        std::mt19937 random(1);
        std::uniform_real_distribution<double> jitter(0.0, 1.5);
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        // Each block up to 1.5 ms late, and one in two hundred 6 ms more.
        Send(stream, ppm, 600, [&](int) { return jitter(random) + (chance(random) < 0.005 ? 6.0 : 0.0); });
        EXPECT_LE(stream.CountIn(stream.gaps, 60000, 600000), 1u) << "the slow sender ran the stream dry again and again";
        EXPECT_NEAR(stream.steering.Drift(), ppm * 1e-6, 30e-6);
        EXPECT_TRUE(stream.drops.empty());
    }
}

TEST(PlaybackSteering, TheExcessOfABurstDrainsWithinTenSeconds)
{
    Stream stream;
    Send(stream, 0, 20);
    const double steady = stream.played.back().latencyMs;
    // The sender is held up for a second, then sends its three blocks at once, then goes on: the
    // receiver plays them, drops the next, and is a block behind.
    const double burstAt = 21000;
    for (int k = 0; k < 3; ++k)
        stream.Arrive(burstAt);
    Send(stream, 0, 30, {}, burstAt + kBlockMs);
    const std::vector<double> after = stream.Latencies(burstAt + kBlockMs, burstAt + 3 * kBlockMs);
    ASSERT_FALSE(after.empty());
    EXPECT_GT(after.front(), steady + kBlockMs - 8) << "the burst raised nothing";
    const std::vector<double> later = stream.Latencies(burstAt + 10000, burstAt + 30000);
    EXPECT_LT(*std::max_element(later.begin(), later.end()), steady + 5.0);
    EXPECT_EQ(stream.CountIn(stream.gaps, burstAt + 200, burstAt + 30000), 0u);
}

TEST(PlaybackSteering, TheCushionGrowsAfterLateBlocksAndShrinksBackWhenTheyStop)
{
    Stream stream;
    // Every 50th block 12 ms late, for a minute.
    Send(stream, 0, 60, [](int k) { return k > 0 && k % 50 == 0 ? 12.0 : 0.0; });
    const std::size_t gapsInTheFirstSeconds = stream.CountIn(stream.gaps, 0, 5000);
    EXPECT_GE(gapsInTheFirstSeconds, 1u) << "no late block ran the stream dry";
    EXPECT_EQ(stream.CountIn(stream.gaps, 10000, 60000), 0u) << "the cushion did not grow";
    EXPECT_GE(stream.steering.CushionMs(), 12.0);
    // Then on time for two and a half minutes (five half-lives of the jitter): back to a period
    // over the margin, which is kept for some minutes more; then, on time for twenty minutes,
    // back to the margin's latency.
    Send(stream, 0, 150, {}, 60000);
    const std::vector<double> shrunk = stream.Latencies(190000, 210000);
    EXPECT_LT(*std::max_element(shrunk.begin(), shrunk.end()), PlaybackSteering::kMarginMs + 8.0)
        << "the cushion did not shrink";
    Send(stream, 0, 1200, {}, 210000);
    const std::vector<double> last = stream.Latencies(1390000, 1410000);
    EXPECT_LT(*std::max_element(last.begin(), last.end()), PlaybackSteering::kMarginMs + 4.0)
        << "the cushion did not shrink back to the margin";
}

// A block late by less than the level runs nothing dry, but the cushion grows by its lateness:
// the level is filled up to it, and a block later by more than the level was finds it there.
TEST(PlaybackSteering, ALevelUnderTheCushionIsFilledUpToIt)
{
    Stream stream;
    // On time for a minute (the level settles at the margin), then a block 3 ms late, and 20 s
    // later one 6 ms late.
    Send(stream, 0, 120, [](int k) { return k == 1875 ? 3.0 : k == 2500 ? 6.0 : 0.0; });
    EXPECT_EQ(stream.CountIn(stream.gaps, 30000, 120000), 0u)
        << "the level stayed under the cushion the first late block grew";
}

// A quiet link whose blocks come late by a few ms only now and then, minutes apart (a machine
// that is mostly idle): after the first, none finds the stream without that much ahead.
TEST(PlaybackSteering, ABlockLateNowAndThenFindsTheCushionStillThere)
{
    for (const double periodMs : {0.0, 4.0}) {
        for (const double ppm : {0.0, -100.0, 100.0}) {
            SCOPED_TRACE((periodMs > 0.0 ? "in periods, " : "as it comes, ") + std::to_string(ppm) + " ppm");
            Stream stream(periodMs);
            std::mt19937 random(5);
            std::uniform_real_distribution<double> jitter(0.0, 0.5);
            // 6 ms late every 3 to 4 minutes, from a minute in.
            Send(stream, ppm, 1800, [&](int k) { return jitter(random) + (k > 1875 && k % 6000 == 1875 ? 6.0 : 0.0); });
            EXPECT_LE(stream.CountIn(stream.gaps, 30000, 1800000), 1u) << "late blocks minutes apart ran the stream dry";
            EXPECT_TRUE(stream.drops.empty());
        }
    }
}

// A server that falls behind again and again while the steering drains (PipeWire under load)
// keeps the level up as if the writer refilled the queue. Once the level climbs by itself after
// that, it is drained again: a fast sender does not fill the queue for good.
TEST(PlaybackSteering, AQueueThatClimbsAfterItSeemedRefilledIsDrainedAgain)
{
    Stream stream(4.0);
    const double ppm = 100;
    const double interval = kBlockMs / (1.0 + ppm * 1e-6);
    bool behind = false;
    double nextHiccup = 34000;
    for (int k = 0; k * interval < 600000; ++k) {
        const double at = k * interval;
        if (!behind && at >= 30000) {
            stream.Hiccup(24.0);  // a burst's worth, which the steering drains
            behind = true;
        } else if (at >= nextHiccup && at < 36500) {
            stream.Hiccup(3.9);  // and while it drains, most of a period four times a second
            nextHiccup += 250;
        }
        stream.Arrive(at);
    }
    EXPECT_EQ(stream.CountIn(stream.drops, 0, 600000), 0u) << "the queue filled up: it was left to climb";
    const std::vector<double> last = stream.Latencies(540000, 600000);
    EXPECT_LT(*std::max_element(last.begin(), last.end()), 25.0) << "the level was left where it climbed to";
}

TEST(PlaybackSteering, AWriterThatKeepsItsBlocksQueuedIsPlayedAsWritten)
{
    // It writes a block whenever one has played: always two blocks ahead.
    Stream stream;
    double at = 0;
    for (int k = 0; k < 3; ++k)
        stream.Arrive(at);
    while (at < 60000) {
        at += 1;
        if (stream.Ahead(at) <= kBlockMs)
            stream.Arrive(at);
    }
    const auto steered = std::count_if(stream.played.begin(), stream.played.end(),
                                       [](const Played& p) { return p.at > 10000 && p.step != 1.0; });
    EXPECT_EQ(steered, 0) << "it kept steering a queue that its writer refills";
    EXPECT_TRUE(stream.gaps.empty());
}

TEST(PlaybackSteering, RandomJitterEndsInACushionWithoutGaps)
{
    Stream stream;
    std::mt19937 random(5);
    std::uniform_real_distribution<double> jitter(0.0, 6.0);
    Send(stream, 0, 120, [&](int) { return jitter(random); });
    EXPECT_LE(stream.CountIn(stream.gaps, 20000, 120000), 1u);
    const std::vector<double> settled = stream.Latencies(20000, 120000);
    EXPECT_LT(*std::max_element(settled.begin(), settled.end()), 6.0 + 14.0);
}

} // namespace
