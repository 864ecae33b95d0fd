// simulate_link SCENARIO [SEED] [PHASE_MS] [pulseaudio|pipewire]: runs one simulated scenario
// through the playback engine and prints, for each second, the latency's range, the loop's
// target, level and rate ratio, and the drops and gaps. A tool for looking into the engine.
#include "scenarios.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

// The arguments are read by position, so a phase needs a seed before it and a server needs both. A
// fifth argument, a second of the run, replaces the summary with one line per block. An unknown
// scenario ends the run with exit code 2.
int main(int argc, char** argv)
{
    const std::string name = argc > 1 ? argv[1] : "steady";
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1;
    const double phase = argc > 3 ? std::atof(argv[3]) : 0.0;
    // Only the exact word pulseaudio selects that server; a missing or different word gives the
    // other one.
    const bool pulseAudio = argc > 4 && std::string(argv[4]) == "pulseaudio";
    const std::optional<sim::Scenario> named = sim::ByName(name, seed, pulseAudio, phase);
    if (!named) {
        std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
        return 2;
    }
    const sim::Scenario& s = *named;
    // The same seed builds the scenario and draws the server's answer times, so equal arguments
    // repeat a run.
    const sim::Result r = sim::Run(s.datagrams, s.server, s.endMs, seed);
    // With 12 given, this lists the blocks that arrived in [12000, 13000) ms.
    if (argc > 5) {  // every block of the second given
        const double from = std::atof(argv[5]) * 1000;
        for (const auto& h : r.heard)
            if (h.arrivedAt >= from && h.arrivedAt < from + 1000)
                std::printf("%9.2f block %ld latency %6.2f ahead %6.2f (truly %6.2f) target %4.1f level %6.2f ratio %.5f late %6.2f drift %6.3f\n",
                            h.arrivedAt, h.block, h.latencyMs, h.aheadMs, h.trueAheadMs, h.targetMs, h.levelMs, h.ratio,
                            h.latenessMs, h.senderMsPerS);
        return 0;
    }
    for (int second = 0; 1000.0 * second < s.endMs; ++second) {
        const double t = 1000.0 * second;
        const auto lat = r.Latencies(t, t + 1000);
        // The second's last block to arrive sets these three; a second without blocks prints 0, 0
        // and 1.
        double target = 0, level = 0, ratio = 1;
        std::size_t exact = 0, n = 0;
        for (const auto& h : r.heard)
            if (h.arrivedAt >= t && h.arrivedAt < t + 1000) {
                target = h.targetMs;
                level = h.levelMs;
                ratio = h.ratio;
                exact += h.exact;
                ++n;
            }
        // The latency range covers only blocks that were played, while exact is counted against
        // every block accepted in that second.
        std::printf("%5.0f s  latency %6.2f..%6.2f  target %5.1f level %6.2f ratio %.5f exact %zu/%zu drops %zu gaps %zu (%.1f ms)\n",
                    t / 1000, sim::Min(lat), sim::Max(lat), target, level, ratio, exact, n, r.DropsIn(t, t + 1000),
                    r.GapsIn(t, t + 1000), r.Silence(t, t + 1000));
    }
    std::printf("ideal receiver: %zu drops\n", sim::IdealReceiver(s.datagrams, 0, s.endMs).drops);
    std::printf("total: %zu drops, %zu gaps, %.1f ms silence\n", r.drops.size(), r.gaps.size(), r.Silence(0, 1e12));
}
