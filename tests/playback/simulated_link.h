// A simulated link around the real playback engine, in simulated time: blocks of 32 ms that
// arrive when a scenario says, the receiver's three blocks (a block that arrives while all three
// are queued is dropped), and an audio server whose sink takes the stream a period at a time on a
// clock of its own and answers the device's questions for its position a moment later, as
// PulseAudio and PipeWire do. The engine is driven as the playback device drives it: a block is
// handed over as it arrives, the position is asked for after each block and while blocks are
// out, and the engine's looks report the blocks heard, which frees them.
//
// What the listener hears is followed frame by frame: when each block's first frame is played,
// and each period the sink found short of sound (a gap).
#pragma once

#include "playback/playback_engine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace sim {

constexpr double kBlockMs = 32.0;
constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kBlockFrames = 512;

// One datagram: which block of its sender it carries, when it was sent (its last sample captured)
// and when it arrives.
struct Datagram {
    int sender = 0;
    long block = 0;
    double sentAt = 0;
    double arrivesAt = 0;
};

// The server: its sink's period and where its grid of takes starts, its clock against the
// system's, and how it reports.
struct Server {
    double periodMs = 4.0;
    double phaseMs = 0.0;
    double ppm = 0.0;  // the sink's clock fast against the system's
    // PulseAudio's sink takes what there is when it is short (and says the stream ran out) and
    // reports what it holds itself; PipeWire's plays a period of silence, keeps the partial
    // period back, says nothing, and reports that its sink holds nothing.
    bool pulseAudio = false;
    // From `at` (ms) on the sink runs in periods of `periodMs` (a client that joins the sink).
    struct Change {
        double at, periodMs;
    };
    std::vector<Change> changes;
    // At `at` the sink's take comes `lateMs` late (the server's thread held up), and the takes
    // after it catch up.
    struct Late {
        double at, lateMs;
    };
    std::vector<Late> late;
};

struct Heard {
    long block = -1;
    int sender = 0;
    double arrivedAt = 0;
    double latencyMs = 0;  // from its send to its first frame played
    bool played = false;
    bool exact = false;    // played sample for sample
    double targetMs = 0, levelMs = 0, ratio = 1;  // the loop's, after the block
    double aheadMs = 0, trueAheadMs = 0;          // the fill level it found: as read, and as it was
    double latenessMs = 0, senderMsPerS = 0;      // its lateness, and the sender's drift as the loop reads them
};

struct Gap {
    double at = 0;
    double ms = 0;
};

struct Result {
    std::vector<Heard> heard;       // in the order played
    std::vector<double> drops;      // arrival times of datagrams dropped
    std::vector<Gap> gaps;          // silence between blocks of a stream, merged
    double Silence(double from, double to) const;
    std::size_t DropsIn(double from, double to) const;
    std::size_t GapsIn(double from, double to) const;
    // The latencies of the blocks that arrived in [from, to).
    std::vector<double> Latencies(double from, double to) const;
};

// Runs the datagrams (sorted by arrival) through the receiver until `endMs`.
Result Run(const std::vector<Datagram>& datagrams, const Server& server, double endMs, unsigned seed);

// ---- Scenarios' pieces ----

// A sender from `fromMs` for `seconds`, its clock `ppm` fast, its capture delivering in pieces of
// `pieceMs` (0: each block as it is complete), each datagram `delay(k)` ms on its way, kept in
// order (a datagram never overtakes the one before) when `inOrder`.
struct Sender {
    int id = 0;
    double fromMs = 0;
    double seconds = 60;
    double ppm = 0;
    double pieceMs = 0;
    double phaseMs = 0;  // of the capture's pieces against the first block
    bool inOrder = true;
};
template <class Delay>
void Send(std::vector<Datagram>& out, const Sender& s, Delay&& delay);
void SortByArrival(std::vector<Datagram>& datagrams);

double Max(const std::vector<double>& v);
double Min(const std::vector<double>& v);
double Percentile(std::vector<double> v, double p);

} // namespace sim

template <class Delay>
void sim::Send(std::vector<Datagram>& out, const Sender& s, Delay&& delay)
{
    const double interval = kBlockMs / (1.0 + s.ppm * 1e-6);
    const auto blocks = static_cast<long>(s.seconds * 1000.0 / interval);
    double lastArrival = -1e9;
    for (long k = 0; k < blocks; ++k) {
        double complete = s.fromMs + static_cast<double>(k + 1) * interval;
        if (s.pieceMs > 0) {
            // Captured sound comes in pieces: a block is complete with the piece that completes it.
            const double into = complete - s.fromMs + s.phaseMs;
            complete = s.fromMs - s.phaseMs + std::ceil(into / s.pieceMs - 1e-9) * s.pieceMs;
        }
        double arrives = complete + delay(k);
        if (s.inOrder)
            arrives = std::max(arrives, lastArrival);
        lastArrival = arrives;
        out.push_back({s.id, k, complete, arrives});
    }
}
