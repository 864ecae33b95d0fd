// sweep_link SCENARIO...: runs each scenario (steady, piecesMS, driftPPM) through the playback
// engine at the 20 seeds and 8 period phases the engine's tests sweep, and prints over the runs:
// the p50 latency from the sound's capture (not from the datagram's sending, which a capture in
// pieces delays), the share of blocks played as written after 10 s, the latency's band after
// 30 s, gaps after 5 s and drops. With SHOW=1 in the environment it names each run that played
// less than 80 % as written. A tool for tuning, beside simulate_link, which shows one run.
#include "scenarios.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    for (int a = 1; a < argc; ++a) {
        const std::string name = argv[a];
        struct Run { double p50 = 0, exact = 0, band = 0; std::size_t gaps = 0, drops = 0; };
        std::vector<Run> runs(160);
        std::atomic<int> next{0};
        auto work = [&] {
            for (int i; (i = next++) < 160;) {
                const unsigned seed = static_cast<unsigned>(i / 8 + 1);
                const bool pa = seed % 2 == 0;
                const double phase = 4.0 * (i % 8) / 8;
                sim::Scenario s;
                if (name == "steady") s = sim::Steady(seed, pa, phase, 60);
                else if (name.rfind("pieces", 0) == 0) s = sim::Steady(seed, pa, phase, 60, 0, std::atof(name.c_str() + 6));
                else if (name.rfind("drift", 0) == 0) s = sim::Steady(seed, pa, phase, 150, std::atof(name.c_str() + 5));
                else { std::fprintf(stderr, "unknown %s\n", name.c_str()); std::exit(2); }
                const sim::Result r = sim::Run(s.datagrams, s.server, s.endMs, seed);
                const double interval = 32.0 / (1.0 + (name.rfind("drift", 0) == 0 ? std::atof(name.c_str() + 5) : 0) * 1e-6);
                double from = 1e18;
                std::map<long, double> sent;
                for (const auto& d : s.datagrams) { sent[d.block] = d.sentAt; from = std::min(from, d.sentAt - (d.block + 1) * interval); }
                std::vector<double> mouth, lat;
                std::size_t exact = 0, n = 0;
                for (const auto& h : r.heard) {
                    if (!h.played || h.arrivedAt < 10000) continue;
                    mouth.push_back(h.latencyMs + sent[h.block] - from - (h.block + 1) * interval);
                    exact += h.exact; ++n;
                }
                const auto l = r.Latencies(30000, s.endMs);
                Run& out = runs[static_cast<std::size_t>(i)];
                out.p50 = sim::Percentile(mouth, 0.5);
                out.exact = n ? double(exact) / n : 0;
                out.band = sim::Max(l) - sim::Min(l);
                out.gaps = r.GapsIn(5000, s.endMs);
                out.drops = r.drops.size();
                if (std::getenv("SHOW") && out.exact < 0.8)
                    std::printf("  run seed %u phase %.1f %s: exact %.2f p50 %.2f\n", seed, phase, pa ? "pulseaudio" : "pipewire", out.exact, out.p50);
            }
        };
        std::vector<std::thread> t(8);
        for (auto& x : t) x = std::thread(work);
        for (auto& x : t) x.join();
        std::vector<double> p50, exact, band; std::size_t gaps = 0, drops = 0, worstGaps = 0;
        for (const auto& r : runs) { p50.push_back(r.p50); exact.push_back(r.exact); band.push_back(r.band); gaps += r.gaps; drops += r.drops; worstGaps = std::max(worstGaps, r.gaps); }
        std::printf("%-14s p50 median %6.2f worst %6.2f | exact median %.2f least %.2f | band median %5.2f worst %5.2f | gaps %zu (worst run %zu) drops %zu\n",
                    name.c_str(), sim::Percentile(p50, 0.5), sim::Max(p50), sim::Percentile(exact, 0.5), sim::Min(exact),
                    sim::Percentile(band, 0.5), sim::Max(band), gaps, worstGaps, drops);
    }
}
