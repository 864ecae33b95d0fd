// sweep_link SCENARIO...: runs each scenario (as simulate_link names them; the figures are meant
// for steady, piecesMS and driftPPM) through the playback engine at the 20 seeds and 8 period
// phases the engine's tests sweep, and prints over the runs:
// the p50 latency from the sound's capture (not from the datagram's sending, which a capture in
// pieces delays), the share of blocks played as written after 10 s, the latency's band after
// 30 s, gaps after 5 s and drops. With SHOW=1 in the environment it names each run that played
// less than 80 % as written. A tool for tuning, beside simulate_link, which shows one run.
#include "scenarios.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct RunFigures {
    double p50 = 0, exact = 0, band = 0;
    std::size_t gaps = 0, drops = 0;
};

RunFigures Figures(const std::string& name, const sim::Scenario& s, const sim::Result& r)
{
    // Each block's sound is complete (k + 1) intervals after the stream's start, whenever the
    // capture's pieces let it be sent: its latency is counted from then.
    const double ppm = name.rfind("drift", 0) == 0 ? std::atof(name.c_str() + 5) : 0;
    const double interval = 32.0 / (1.0 + ppm * 1e-6);
    double start = 1e18;
    std::map<long, double> sentAt;
    for (const sim::Datagram& d : s.datagrams) {
        sentAt[d.block] = d.sentAt;
        start = std::min(start, d.sentAt - static_cast<double>(d.block + 1) * interval);
    }
    std::vector<double> fromCapture;
    std::size_t exact = 0;
    for (const sim::Heard& h : r.heard) {
        if (!h.played || h.arrivedAt < 10'000)
            continue;
        fromCapture.push_back(h.latencyMs + sentAt[h.block] - start - static_cast<double>(h.block + 1) * interval);
        exact += h.exact ? 1 : 0;
    }
    const std::vector<double> band = r.Latencies(30'000, s.endMs);
    RunFigures f;
    f.p50 = sim::Percentile(fromCapture, 0.5);
    f.exact = fromCapture.empty() ? 0 : static_cast<double>(exact) / static_cast<double>(fromCapture.size());
    f.band = sim::Max(band) - sim::Min(band);
    f.gaps = r.GapsIn(5000, s.endMs);
    f.drops = r.drops.size();
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    constexpr int kSeeds = 20, kPhases = 8, kRuns = kSeeds * kPhases;
    const bool show = std::getenv("SHOW") != nullptr;
    for (int a = 1; a < argc; ++a) {
        const std::string name = argv[a];
        std::vector<RunFigures> runs(kRuns);
        std::atomic<int> next{0};
        auto work = [&] {
            for (int i; (i = next++) < kRuns;) {
                const auto seed = static_cast<unsigned>(i / kPhases + 1);
                const bool pulseAudio = seed % 2 == 0;
                const double phaseMs = 4.0 * (i % kPhases) / kPhases;
                const std::optional<sim::Scenario> s = sim::ByName(name, seed, pulseAudio, phaseMs);
                if (!s) {
                    std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
                    std::exit(2);
                }
                const RunFigures f = Figures(name, *s, sim::Run(s->datagrams, s->server, s->endMs, seed));
                runs[static_cast<std::size_t>(i)] = f;
                if (show && f.exact < 0.8)
                    std::printf("  seed %u, phase %.1f ms, %s: %.0f %% as written, p50 %.2f ms\n", seed, phaseMs,
                                pulseAudio ? "pulseaudio" : "pipewire", 100 * f.exact, f.p50);
            }
        };
        std::vector<std::thread> threads(8);
        for (std::thread& t : threads)
            t = std::thread(work);
        for (std::thread& t : threads)
            t.join();
        std::vector<double> p50, exact, band;
        std::size_t gaps = 0, drops = 0, worstGaps = 0;
        for (const RunFigures& f : runs) {
            p50.push_back(f.p50);
            exact.push_back(f.exact);
            band.push_back(f.band);
            gaps += f.gaps;
            drops += f.drops;
            worstGaps = std::max(worstGaps, f.gaps);
        }
        std::printf("%-14s p50 median %6.2f worst %6.2f | as written median %.2f least %.2f | band median %5.2f "
                    "worst %5.2f | gaps %zu (worst run %zu) drops %zu\n",
                    name.c_str(), sim::Percentile(p50, 0.5), sim::Max(p50), sim::Percentile(exact, 0.5),
                    sim::Min(exact), sim::Percentile(band, 0.5), sim::Max(band), gaps, worstGaps, drops);
    }
}
