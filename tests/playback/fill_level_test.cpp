// The fill-level estimate on a fake server's timing reports, with no server: a sink that takes the
// stream a period at a time, a stream that runs out, a server that stops answering or whose sink
// is suspended.
#include "playback/fill_level.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using Clock = FillLevel::Clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kBytesPerSecond = 32000;  // 16-bit mono at 16000 Hz
constexpr std::size_t kBlockBytes = 1024;         // 32 ms

Clock::time_point At(double ms)
{
    return Clock::time_point{} + std::chrono::hours(1) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

std::int64_t BytesIn(double ms)
{
    return static_cast<std::int64_t>(ms * kBytesPerSecond / 1000);
}

// A sink that takes `periodMs` of the stream at each period's start, from `startMs` on, while it
// has them; it answers each question for its position 0.3 ms later.
struct FakeServer {
    double periodMs = 4.0;
    double startMs = 0.0;
    double rate = 1.0;  // the sink's clock against ours
    std::int64_t written = 0;
    bool stopped = false;  // the sink takes nothing (a suspended sink)

    std::int64_t ReadAt(double ms) const
    {
        if (ms < startMs)
            return 0;
        // Whole periods only: a last part of one waits for more sound.
        const auto periods = static_cast<std::int64_t>(std::floor((ms - startMs) * rate / periodMs)) + 1;
        return std::min(periods, written / BytesIn(periodMs)) * BytesIn(periodMs);
    }
    FillLevel::Report Answer(double askedMs) const
    {
        FillLevel::Report r;
        r.askedAt = At(askedMs);
        r.answeredAt = At(askedMs + 0.3);
        r.readIndex = stopped ? stoppedAt : ReadAt(askedMs + 0.15);
        r.writeIndex = written;
        r.playing = !stopped && r.readIndex < written;
        return r;
    }
    std::int64_t stoppedAt = 0;
};

// Writes a block every 32 ms from `fromMs` for `blocks` blocks, asking for the position after
// each and whenever the estimate's looks say, until `untilMs`; the answers come 0.3 ms later.
struct Driver {
    FillLevel fill{kBytesPerSecond};
    FakeServer server;
    std::vector<std::uintptr_t> heard;
    double aheadErrorMs = 0;  // the largest error of the level read at a block's arrival
    bool ask = true;
    double intervalMs = 32;   // between blocks

    // `ahead`: blocks written at once at the start, so that the sink never runs short.
    void Run(double fromMs, int blocks, double untilMs, bool answering = true, int ahead = 0)
    {
        double next = fromMs;
        int written = 0;
        for (; written < ahead; ++written) {
            fill.Write(At(fromMs), kBlockBytes, 1000 + static_cast<std::uintptr_t>(written));
            server.written += static_cast<std::int64_t>(kBlockBytes);
        }
        blocks += ahead;
        for (int ms = 0; fromMs + ms < untilMs; ++ms) {
            const double t = fromMs + ms;
            if (written < blocks && t >= next) {
                // What the stream holds less what the sink has played of its last take: the level
                // against the line through the corners of its takes.
                const double truly = static_cast<double>(server.written - server.ReadAt(t)) * 1000 / kBytesPerSecond -
                                     std::fmod((t - server.startMs) * server.rate, server.periodMs);
                if (written > 4 && server.written > server.ReadAt(t))
                    aheadErrorMs = std::max(aheadErrorMs, std::abs(fill.AheadMs(At(t)) - truly));
                fill.Write(At(t), kBlockBytes, static_cast<std::uintptr_t>(++written));
                server.written += static_cast<std::int64_t>(kBlockBytes);
                next += intervalMs;
            }
            const bool wrote = t >= next - intervalMs && t < next - intervalMs + 1;
            if (answering && (wrote || ask))
                fill.OnReport(server.Answer(t));
            ask = fill.Check(At(t), true, heard).ask;
        }
    }
};

TEST(FillLevel, ReadsTheLevelAgainstTheCornersOfTheSinksSteps)
{
    for (const double period : {4.0, 8.0, 21.333}) {
        SCOPED_TRACE("a sink that takes periods of " + std::to_string(period) + " ms");
        Driver d;
        d.server.periodMs = period;
        d.server.startMs = 1.0;
        d.Run(0, 60, 2400, true, 2);
        EXPECT_LE(d.aheadErrorMs, 1.0 + period / 10) << "the level read at an arrival is off by this much, ms";
        EXPECT_NEAR(d.fill.PeriodMs(), std::max(period, FillLevel::kLeastPeriodMs), 1.0) << "the period read";
        EXPECT_EQ(d.heard.size(), 62u) << "every block is heard once the sink has taken it";
        EXPECT_TRUE(std::is_sorted(d.heard.begin() + 2, d.heard.end())) << "blocks are heard in order";
    }
}

// The sink's clock runs a little faster or slower than ours: fed at its rate for ten minutes
// without running out, the level is still read at its corners.
TEST(FillLevel, ASinkWhoseClockDriftsIsReadAtItsCornersForMinutes)
{
    for (const double ppm : {50.0, -50.0}) {
        SCOPED_TRACE("a sink " + std::to_string(ppm) + " ppm off our clock");
        Driver d;
        d.server.startMs = 1.0;
        d.server.rate = 1 + ppm * 1e-6;
        d.intervalMs = 32 / d.server.rate;
        d.Run(0, 18'700, 600'000, true, 2);
        EXPECT_LE(d.aheadErrorMs, 1.4) << "the level read at an arrival is off by this much, ms";
    }
}

// A server that stops answering (stopped, hung) is taken to stand where it last said: its position
// is carried on by the clock for kCarryOn, no further, so the blocks it holds are not heard, and
// once the oldest is kHeldAfter overdue, what it holds is to be discarded.
TEST(FillLevel, AServerThatSaysNothingStandsWhereItSaidAndItsBacklogIsDiscarded)
{
    Driver d;
    d.Run(0, 10, 330, true, 1);  // blocks at 0 (two) to 288 ms, all heard but the last
    const std::size_t heardBefore = d.heard.size();
    EXPECT_GE(heardBefore, 10u);
    d.Run(330, 3, 430, /*answering=*/false);  // blocks at 330, 362 and 394 ms
    double discardAt = 0;
    for (int t = 430; t < 2000 && discardAt == 0; ++t)
        if (d.fill.Check(At(t), true, d.heard).discard)
            discardAt = t;
    // Carried on by the clock without end, the position would have all of them heard by 450 ms;
    // kCarryOn (60 ms) past the last report it has heard at most the two that play in that time.
    EXPECT_LE(d.heard.size(), heardBefore + 2) << "blocks were heard while the server said nothing";
    ASSERT_GT(discardAt, 0) << "what the silent server holds is never discarded";
    const double heldAfterMs = std::chrono::duration<double, std::milli>(FillLevel::kHeldAfter).count();
    const double due = 330 + 32;  // the first block held, by the time it was written
    EXPECT_GE(discardAt, due + heldAfterMs - 10) << "discarded before the backlog was held long";
    EXPECT_LE(discardAt, due + heldAfterMs + 60) << "discarded late";

    // Discarded: the blocks out are heard at once, and a new block starts the stream afresh.
    std::vector<std::uintptr_t> released;
    d.fill.Release(At(discardAt), released);
    EXPECT_EQ(d.heard.size() + released.size(), 14u) << "a block was lost on the way";
    EXPECT_EQ(d.fill.Pending(), 0u);
    EXPECT_FALSE(d.fill.Known()) << "the server's word from before the discard still counts";
}

// A suspended sink answers but takes nothing: the blocks it holds are not heard, and its backlog is
// discarded as a silent server's is.
TEST(FillLevel, ASuspendedSinksBacklogIsDiscarded)
{
    Driver d;
    d.Run(0, 10, 300);
    d.server.stopped = true;
    d.server.stoppedAt = d.server.ReadAt(300);
    const std::size_t heardBefore = d.heard.size();
    double discardAt = 0;
    for (int t = 300; t < 2000 && discardAt == 0; ++t) {
        if (t < 400 && std::fmod(t, 32.0) < 1.0) {
            d.fill.Write(At(t), kBlockBytes, 100 + static_cast<std::uintptr_t>(t));
            d.server.written += static_cast<std::int64_t>(kBlockBytes);
        }
        if (std::fmod(t, 7.0) < 1.0)
            d.fill.OnReport(d.server.Answer(t));
        if (d.fill.Check(At(t), true, d.heard).discard)
            discardAt = t;
    }
    EXPECT_EQ(d.heard.size(), heardBefore) << "blocks were heard while the sink took nothing";
    ASSERT_GT(discardAt, 0) << "a suspended sink's backlog is never discarded";
    const double heldAfterMs = std::chrono::duration<double, std::milli>(FillLevel::kHeldAfter).count();
    EXPECT_GT(discardAt, 300 + heldAfterMs) << "discarded before the backlog was held long";
    EXPECT_LT(discardAt, 1000) << "a suspended sink's backlog is discarded late";
}

// The server's word that the stream ran out is believed, unless it comes while what was written
// last should still be playing (it then speaks of the stream before that write).
TEST(FillLevel, UnderflowsMakeTheLevelTheTimeSinceTheStreamRanOut)
{
    Driver d;
    d.Run(0, 10, 400);
    EXPECT_LT(d.fill.AheadMs(At(400)), 0) << "a stream that was not fed reads as having sound ahead";
    d.fill.OnUnderflow(At(400));
    EXPECT_NEAR(d.fill.AheadMs(At(450)), -50, 0.5) << "the level is not the time since the underflow";

    d.fill.Write(At(460), kBlockBytes, 99);
    d.fill.OnUnderflow(At(462));  // crossed the write on its way
    EXPECT_GT(d.fill.AheadMs(At(470)), 0) << "a stale underflow was taken for a new one";
}

// A stream that ran out with less than a period left (which PipeWire keeps back until more comes)
// has been heard to its end.
TEST(FillLevel, TheRestOfAStreamThatRanOutIsHeard)
{
    Driver d;
    d.server.periodMs = 3.0;  // 32 ms is no whole number of such periods: a part is left
    d.Run(0, 5, 400);
    EXPECT_EQ(d.heard.size(), 5u) << "the last block's rest, less than a period, is never heard";
}

} // namespace
