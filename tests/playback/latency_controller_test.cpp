// The playback engine's control loop on simulated links (simulated_link.h): each scenario runs at
// 20 seeds (the network's and the machine's jitter, where the sender starts) and at 8 phases of
// the sink's period grid against the sender's blocks, half of them on a server that behaves as
// PulseAudio does and half as PipeWire does, and the test asserts on the worst of all runs, over
// windows: the most silence, drops and latency anywhere in them, not the state at the end.
#include "playback/latency_controller.h"
#include "scenarios.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace sim;

constexpr unsigned kSeeds = 20;
constexpr int kPhases = 8;

struct Case {
    unsigned seed;
    bool pulseAudio;
    double phaseMs;
    std::string Name() const
    {
        std::ostringstream s;
        s << "seed " << seed << ", phase " << phaseMs << " ms, " << (pulseAudio ? "PulseAudio" : "PipeWire");
        return s.str();
    }
};

// The worst of a figure over all runs, and the run it came from.
struct Worst {
    double value = -1e9;
    std::string run;
    void Note(double v, const Case& r)
    {
        if (v > value) {
            value = v;
            run = r.Name();
        }
    }
};

std::ostream& operator<<(std::ostream& out, const Worst& w)
{
    return out << w.value << " (at " << w.run << ")";
}

// Runs every case (on as many threads as the machine has), then checks them in order.
void Sweep(const std::function<Scenario(const Case&)>& make,
           const std::function<void(const Case&, const Scenario&, const Result&)>& check)
{
    struct Done {
        Case run;
        Scenario scenario;
        Result result;
    };
    std::vector<Done> done;
    for (unsigned seed = 1; seed <= kSeeds; ++seed)
        for (int p = 0; p < kPhases; ++p)
            done.push_back({{seed, seed % 2 == 0, 4.0 * p / kPhases}, {}, {}});
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < done.size();) {
            done[i].scenario = make(done[i].run);
            const Scenario& s = done[i].scenario;
            done[i].result = sim::Run(s.datagrams, s.server, s.endMs, done[i].run.seed);
        }
    };
    std::vector<std::thread> threads(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
    for (std::thread& t : threads)
        t = std::thread(work);
    for (std::thread& t : threads)
        t.join();
    for (const Done& d : done)
        check(d.run, d.scenario, d.result);
}

double Median(const std::vector<double>& v)
{
    return Percentile(v, 0.5);
}

std::size_t ExactIn(const Result& r, double from, double to)
{
    return static_cast<std::size_t>(std::count_if(r.heard.begin(), r.heard.end(), [&](const Heard& h) {
        return h.arrivedAt >= from && h.arrivedAt < to && h.exact;
    }));
}

// The share of the blocks that arrived from `from` on that did not play sample for sample.
double InexactFrom(const Result& r, double from, double to)
{
    const auto arrived = std::count_if(r.heard.begin(), r.heard.end(), [&](const Heard& h) { return h.arrivedAt >= from; });
    return 1.0 - static_cast<double>(ExactIn(r, from, to)) / static_cast<double>(std::max<long>(arrived, 1));
}

std::size_t HeardIn(const Result& r, double from, double to)
{
    return r.Latencies(from, to).size();
}

// The first second after which every later second's latencies lie within `ms` of `level`.
double BackWithin(const Result& r, double from, double to, double level, double ms)
{
    double back = from;
    for (int second = 0; from + 1000.0 * second < to; ++second) {
        const double t = from + 1000.0 * second;
        const auto lat = r.Latencies(t, t + 1000);
        if (!lat.empty() && (Max(lat) > level + ms || Min(lat) < level - ms))
            back = t + 1000;
    }
    return back - from;
}

// ---- A steady stream ----

// On loopback, with what a machine adds (a fraction of a ms, now and then 2 ms): after its first
// second nothing is lost, the blocks play as written, sample for sample, and the latency stands.
// The stream is led in at its target: the first block waits no longer than the ones after it.
TEST(LatencyController, ASteadyStreamPlaysAsWrittenAtItsTarget)
{
    Worst gaps, drops, inexact, spread, firstOver, latency;
    Sweep([](const Case& r) { return Steady(r.seed, r.pulseAudio, r.phaseMs, 60); },
          [&](const Case& run, const Scenario& s, const Result& r) {
              gaps.Note(static_cast<double>(r.GapsIn(1000, s.endMs)), run);
              drops.Note(static_cast<double>(r.drops.size()), run);
              inexact.Note(1.0 - static_cast<double>(ExactIn(r, 5000, s.endMs)) / static_cast<double>(HeardIn(r, 5000, s.endMs)), run);
              const auto lat = r.Latencies(5000, s.endMs);
              spread.Note(Max(lat) - Min(lat), run);
              firstOver.Note(r.heard.front().latencyMs - Median(lat), run);
              latency.Note(Median(lat), run);
          });
    std::printf("steady: worst p50 latency %.2f ms, spread %.2f ms, first block over the p50 by %.2f ms\n",
                latency.value, spread.value, firstOver.value);
    EXPECT_EQ(gaps.value, 0) << "gaps after the first second: " << gaps;
    EXPECT_EQ(drops.value, 0) << "blocks dropped: " << drops;
    EXPECT_LE(inexact.value, 0.05) << "share of blocks not played sample for sample after 5 s: " << inexact;
    EXPECT_LE(spread.value, 2.0) << "latency's range after 5 s, ms: " << spread;
    // Led in by less than a period more than the level settles at (where the sink's first take
    // falls in its period is not known).
    EXPECT_LE(firstOver.value, FillLevel::kLeastPeriodMs)
        << "the first block waited longer than the stream's p50 by, ms: " << firstOver;
    // The target (a period), the middle of the band over it, and where in its period the sink
    // takes the stream: the level is steered to the band's middle once read, wherever the lead-in
    // left it (at the band's top, 12 ms at worst).
    EXPECT_LE(latency.value, 11.5) << "p50 latency, ms: " << latency;
}

// ---- Capture that delivers in pieces ----

struct Pieces {
    const char* name;
    double pieceMs;
    double leastExact;  // share of blocks played as written after 10 s, in every run
    double gapsFromMs = 5000;     // no gap from then on
    double standsFromMs = 10'000;  // the latency stands from then on
};

class CaptureInPieces : public ::testing::TestWithParam<Pieces> {};

// The sender's blocks come as its capture's pieces complete them (every block of 32 ms falls at a
// piece's end): a lateness the sender has, not the network. The target holds it after the first
// seconds; the latency stands within what the pieces make it vary by.
TEST_P(CaptureInPieces, IsHeldWithoutGapsOnceItsLatenessIsSeen)
{
    const double piece = GetParam().pieceMs;
    Worst gaps, drops, spread, latency, inexact;
    Sweep([&](const Case& r) { return Steady(r.seed, r.pulseAudio, r.phaseMs, 60, 0, piece); },
          [&](const Case& run, const Scenario& s, const Result& r) {
              gaps.Note(static_cast<double>(r.GapsIn(GetParam().gapsFromMs, s.endMs)), run);
              drops.Note(static_cast<double>(r.drops.size()), run);
              const auto lat = r.Latencies(GetParam().standsFromMs, s.endMs);
              spread.Note(Max(lat) - Min(lat), run);
              latency.Note(Percentile(lat, 0.99), run);
              inexact.Note(InexactFrom(r, 10'000, s.endMs), run);
          });
    std::printf("%s: worst p99 latency %.2f ms, spread %.2f ms, %.0f %% of blocks played as written at least\n",
                GetParam().name, latency.value, spread.value, 100 * (1 - inexact.value));
    EXPECT_EQ(gaps.value, 0) << "gaps after " << GetParam().gapsFromMs / 1000 << " s: " << gaps;
    EXPECT_EQ(drops.value, 0) << "blocks dropped: " << drops;
    EXPECT_LE(spread.value, piece + 4.0) << "latency's range after " << GetParam().standsFromMs / 1000 << " s, ms: " << spread;
    EXPECT_LE(latency.value, piece + 16.0) << "p99 latency, ms: " << latency;
    // The lateness the pieces make is held: the level an on-time block finds stands still, and the
    // stream plays as written, but where the target moves by a period.
    EXPECT_LE(inexact.value, 1 - GetParam().leastExact) << "share of blocks not played sample for sample after 10 s: " << inexact;
}

INSTANTIATE_TEST_SUITE_P(Each, CaptureInPieces,
                         ::testing::Values(Pieces{"pieces of 10 ms", 10.0, 0.7}, Pieces{"pieces of 21.3 ms", 64.0 / 3, 0.7},
                                           // 340 frames: they line up with the blocks only every 2.7 s
                                           Pieces{"pieces of 21.25 ms", 21.25, 0.9},
                                           // 341 frames: the moments they hand the blocks over on
                                           // move through a piece and back every 11 s, a cycle the
                                           // reference must hold as lateness, not follow as a drift;
                                           // the first cycles build the cushion
                                           Pieces{"pieces of 341 frames", 21.3125, 0.45, 12'000, 30'000}),
                         [](const auto& info) {
                             const double ms = info.param.pieceMs;
                             return ms < 16 ? "TenMs" : ms < 21.3 ? "ThreeHundredFortyFrames" : ms < 21.33 ? "ThreeHundredFortyOneFrames" : "PipeWireQuantum";
                         });

// PulseAudio's capture of "21.25 ms" here hands over pieces of 21.328 ms: the moments the blocks
// come on move through a piece and back at once every 43 s, a cycle longer than any window of
// lateness. What it is measured against must see it as a cycle, not as a drift: over its third
// and fourth minutes a stream plays mostly as written, at a latency that stands within a piece and
// a few milliseconds, with a gap at most now and then.
TEST(CaptureInPieces, OfPulseAudiosDesktopCaptureAreACycleNotADrift)
{
    Worst gaps, spread, inexact;
    Sweep([](const Case& r) { return Steady(r.seed, r.pulseAudio, r.phaseMs, 240, 0, 21.328); },
          [&](const Case& run, const Scenario& s, const Result& r) {
              gaps.Note(static_cast<double>(r.GapsIn(120'000, s.endMs)), run);
              const auto lat = r.Latencies(120'000, s.endMs);
              spread.Note(Max(lat) - Min(lat), run);
              inexact.Note(InexactFrom(r, 120'000, s.endMs), run);
          });
    std::printf("after 2 min: at most %.0f gaps, spread %.2f ms, %.0f %% of blocks played as written at least\n",
                gaps.value, spread.value, 100 * (1 - inexact.value));
    EXPECT_LE(gaps.value, 4) << "gaps in the third and fourth minutes: " << gaps;
    EXPECT_LE(spread.value, 21.328 + 4.0) << "latency's range in the third and fourth minutes, ms: " << spread;
    EXPECT_LE(inexact.value, 0.85) << "share of blocks not played sample for sample in the third and fourth minutes: " << inexact;
}

// ---- Drift ----

struct Drift {
    const char* name;
    double ppm;
    double gapsFromMs = 1000;  // a sender 2500 ppm slow reads as lateness until the arrivals span 4 s
};

class DriftingSender : public ::testing::TestWithParam<Drift> {};

// The integral learns the drift: after 30 s the latency stays within a narrow band, with no gap
// and nothing dropped.
TEST_P(DriftingSender, IsHeldInABandAfterThirtySeconds)
{
    Worst gaps, drops, band;
    Sweep([](const Case& r) { return Steady(r.seed, r.pulseAudio, r.phaseMs, 100, GetParam().ppm); },
          [&](const Case& run, const Scenario& s, const Result& r) {
              gaps.Note(static_cast<double>(r.GapsIn(GetParam().gapsFromMs, s.endMs)), run);
              drops.Note(static_cast<double>(r.drops.size()), run);
              const auto lat = r.Latencies(30'000, s.endMs);
              band.Note(Max(lat) - Min(lat), run);
          });
    std::printf("%s: worst band %.2f ms\n", GetParam().name, band.value);
    EXPECT_EQ(gaps.value, 0) << "gaps: " << gaps;
    EXPECT_EQ(drops.value, 0) << "blocks dropped: " << drops;
    EXPECT_LE(band.value, 6.0) << "latency's band after 30 s, ms: " << band;
}

INSTANTIATE_TEST_SUITE_P(Each, DriftingSender,
                         ::testing::Values(Drift{"+2500 ppm", 2500, 5000}, Drift{"-2500 ppm", -2500, 5000},
                                           Drift{"+1000 ppm", 1000}, Drift{"-1000 ppm", -1000}, Drift{"+300 ppm", 300},
                                           Drift{"-300 ppm", -300}, Drift{"+100 ppm", 100}, Drift{"-100 ppm", -100}),
                         [](const auto& info) {
                             const double ppm = info.param.ppm;
                             return (ppm > 0 ? "Fast" : "Slow") + std::to_string(static_cast<int>(std::abs(ppm)));
                         });

// ---- A rough network ----

// Wi-Fi: each datagram 1-3 ms late, one in fifty 30-80 ms late, in order. The target rises to hold
// most of it, no higher than the three blocks allow; it drops no more than a receiver that plays
// every block as early as the three blocks let it (a datagram more than about 66 ms late brings
// three blocks at once and the fourth soon after: no receiver with three blocks can take them
// all). Once the network is calm the latency is back within 30 s.
TEST(LatencyController, AWifiNetworkIsRiddenOutAndLeftBehind)
{
    Worst silence, drops, excessDrops, above, back;
    Sweep([](const Case& r) { return Wifi(r.seed, r.pulseAudio, r.phaseMs, 50); },
          [&](const Case& run, const Scenario& s, const Result& r) {
              silence.Note(r.Silence(5000, s.calmFromMs), run);
              const auto ideal = static_cast<double>(IdealReceiver(s.datagrams, 0, s.calmFromMs).drops);
              drops.Note(static_cast<double>(r.DropsIn(0, s.calmFromMs)), run);
              excessDrops.Note(static_cast<double>(r.DropsIn(0, s.calmFromMs)) - ideal, run);
              const double steady = Median(r.Latencies(s.calmFromMs + 40'000, s.endMs));
              above.Note(Median(r.Latencies(10'000, s.calmFromMs)) - steady, run);
              back.Note(BackWithin(r, s.calmFromMs, s.endMs, steady, 5.0), run);
          });
    std::printf("Wi-Fi: worst silence %.0f ms in 2 min, %.0f drops (%.0f beyond the ideal receiver's), p50 "
                "latency above steady %.1f ms, back to steady %.1f s after the calm\n",
                silence.value, drops.value, excessDrops.value, above.value, back.value / 1000);
    EXPECT_LE(silence.value, 1000) << "silence in 2 minutes, ms: " << silence;
    EXPECT_LE(excessDrops.value, 40) << "blocks dropped beyond what three blocks must: " << excessDrops;
    EXPECT_LE(above.value, 70) << "p50 latency above steady, ms: " << above;
    EXPECT_LE(back.value, 30'000) << "ms until within 5 ms of steady after the calm: " << back;
}

// The sender held up for a second sends three blocks at once: one block is dropped (as three
// blocks must; a second where the block due with the three finds the first still led in), and the
// excess drains within 15 s (10 s but where a block dropped among the three reads as a late one
// and holds the target up for its window), without a gap.
TEST(LatencyController, ABurstDrainsWithinSeconds)
{
    Worst gaps, drops, back;
    Sweep([](const Case& r) { return Burst(r.seed, r.pulseAudio, r.phaseMs); },
          [&](const Case& run, const Scenario& s, const Result& r) {
              gaps.Note(static_cast<double>(r.GapsIn(1000, s.endMs)), run);
              drops.Note(static_cast<double>(r.drops.size()), run);
              const double steady = Median(r.Latencies(10'000, 20'000));
              back.Note(BackWithin(r, s.calmFromMs, s.endMs, steady, 5.0), run);
          });
    std::printf("burst: back within 5 ms of steady after %.1f s at worst\n", back.value / 1000);
    EXPECT_EQ(gaps.value, 0) << "gaps: " << gaps;
    EXPECT_LE(drops.value, 2) << "blocks dropped: " << drops;
    EXPECT_LE(back.value, 15'000) << "ms until within 5 ms of steady: " << back;
}

// ---- A stream that starts again ----

struct Patch {
    const char* name;
    const char* kind;
    int senders;
};

class AfterARoughPatch : public ::testing::TestWithParam<Patch> {};

// Clumps of ten blocks, several senders at once, a sender 3 % slow: then a pause, and a new stream
// starts at the target of now, not at the old lateness's, with its own drift learnt afresh: at
// most 5 ms off a steady stream's latency 2 s into it and at every second after, and without a
// gap.
TEST_P(AfterARoughPatch, ANewStreamStartsAtTodaysTarget)
{
    Worst gaps, off;
    Sweep([](const Case& r) { return Restart(GetParam().kind, r.seed, r.pulseAudio, r.phaseMs, 60, GetParam().senders); },
          [&](const Case& run, const Scenario& s, const Result& r) {
              gaps.Note(static_cast<double>(r.GapsIn(s.calmFromMs + 1000, s.endMs)), run);
              const Scenario fresh = Steady(run.seed, run.pulseAudio, run.phaseMs, 40);
              const double steady = Median(sim::Run(fresh.datagrams, fresh.server, fresh.endMs, run.seed).Latencies(5000, fresh.endMs));
              for (int second = 2; s.calmFromMs + 1000.0 * (second + 1) <= s.endMs; ++second)
                  off.Note(std::abs(Median(r.Latencies(s.calmFromMs + 1000.0 * second, s.calmFromMs + 1000.0 * (second + 1))) - steady), run);
          });
    std::printf("%s: the new stream at most %.1f ms off a steady one's latency\n", GetParam().name, off.value);
    EXPECT_EQ(gaps.value, 0) << "gaps in the new stream: " << gaps;
    EXPECT_LE(off.value, 5.0) << "ms a second's median is off a steady stream's from 2 s on: " << off;
}

INSTANTIATE_TEST_SUITE_P(Each, AfterARoughPatch,
                         ::testing::Values(Patch{"clumps", "clumps", 0}, Patch{"two senders", "senders", 2},
                                           Patch{"five senders", "senders", 5}, Patch{"a slow sender", "slow", 0}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             std::erase(n, ' ');
                             return n;
                         });

// ---- The server ----

// A client joins the sink, which renders in periods of 2 ms from then on: the server's doing, not
// the network's. The target does not rise; the latency stays within 5 ms, without a gap.
TEST(LatencyController, AClientJoiningTheSinkIsNoLateness)
{
    Worst gaps, drops, off, target;
    Sweep([](const Case& r) { return ClientJoins(r.seed, r.pulseAudio, r.phaseMs, 2.0); },
          [&](const Case& run, const Scenario& s, const Result& r) {
              gaps.Note(static_cast<double>(r.GapsIn(1000, s.endMs)), run);
              drops.Note(static_cast<double>(r.drops.size()), run);
              const double before = Median(r.Latencies(10'000, s.calmFromMs));
              for (int second = 0; s.calmFromMs + 1000.0 * (second + 1) <= s.endMs; ++second)
                  off.Note(std::abs(Median(r.Latencies(s.calmFromMs + 1000.0 * second, s.calmFromMs + 1000.0 * (second + 1))) - before), run);
              for (const Heard& h : r.heard)
                  if (h.arrivedAt >= s.calmFromMs)
                      target.Note(h.targetMs, run);
          });
    EXPECT_EQ(gaps.value, 0) << "gaps: " << gaps;
    EXPECT_EQ(drops.value, 0) << "blocks dropped: " << drops;
    EXPECT_LE(target.value, FillLevel::kLeastPeriodMs) << "the target after the join, ms: " << target;
    EXPECT_LE(off.value, 5.0) << "ms a second's median is off what it was: " << off;
}

// A client joins the capture's source, which delivers in pieces of 2 ms from then on instead of
// 21.25 ms: the lateness the pieces made is gone, and the latency comes down to the new steady
// one (that of the stream's last 20 s) once that lateness has left the target's window, and the
// excess has drained: within 3 s more. No gap.
TEST(LatencyController, AClientJoiningTheSourceLetsTheLatencyDownOnceItsWindowHasPassed)
{
    Worst gaps, drops, back;
    Sweep([](const Case& r) { return SourceJoins(r.seed, r.pulseAudio, r.phaseMs, 21.25); },
          [&](const Case& run, const Scenario& s, const Result& r) {
              gaps.Note(static_cast<double>(r.GapsIn(5000, s.endMs)), run);
              drops.Note(static_cast<double>(r.drops.size()), run);
              const double steady = Median(r.Latencies(s.endMs - 20'000, s.endMs));
              back.Note(BackWithin(r, s.calmFromMs, s.endMs, steady, 5.0), run);
          });
    std::printf("source join: within 5 ms of the new steady latency after %.1f s at worst\n", back.value / 1000);
    EXPECT_EQ(gaps.value, 0) << "gaps: " << gaps;
    EXPECT_EQ(drops.value, 0) << "blocks dropped: " << drops;
    const double windowMs = std::chrono::duration<double, std::milli>(LatencyController::kTargetWindow).count();
    EXPECT_LE(back.value, windowMs + 3000) << "ms until within 5 ms of the new steady latency: " << back;
}

} // namespace
