// The simulated scenarios the engine's tests and the simulate_link tool share. Times in ms.
#pragma once

#include "simulated_link.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sim {

struct Scenario {
    std::vector<Datagram> datagrams;
    Server server;
    double endMs = 0;
    // Where the scenario's disturbance ends and the stream is expected to be steady again.
    double calmFromMs = 0;
};

// On time but for what a machine adds on loopback: a fraction of a millisecond, now and then two.
inline double LoopbackDelay(std::mt19937& random)
{
    std::uniform_real_distribution<double> jitter(0.0, 0.3);
    return jitter(random) + (std::uniform_int_distribution<int>(0, 39)(random) == 0 ? 2.0 : 0.0);
}

// Each datagram 1-3 ms late, one in fifty 30-80 ms late; kept in order.
inline double WifiDelay(std::mt19937& random)
{
    if (std::uniform_int_distribution<int>(0, 49)(random) == 0)
        return std::uniform_real_distribution<double>(30.0, 80.0)(random);
    return std::uniform_real_distribution<double>(1.0, 3.0)(random);
}

inline Server ServerFor(bool pulseAudio, double phaseMs)
{
    Server s;
    s.pulseAudio = pulseAudio;
    s.phaseMs = phaseMs;
    return s;
}

// A steady stream of `seconds` from a sender whose clock runs `ppm` fast, its capture in pieces of
// `pieceMs` (0: none).
inline Scenario Steady(unsigned seed, bool pulseAudio, double phaseMs, double seconds, double ppm = 0,
                       double pieceMs = 0)
{
    std::mt19937 random(seed);
    Scenario s;
    s.server = ServerFor(pulseAudio, phaseMs);
    Sender sender;
    sender.seconds = seconds;
    sender.ppm = ppm;
    sender.pieceMs = pieceMs;
    sender.phaseMs = std::uniform_real_distribution<double>(0.0, pieceMs)(random);
    sender.fromMs = std::uniform_real_distribution<double>(0.0, 32.0)(random);
    Send(s.datagrams, sender, [&](long) { return LoopbackDelay(random); });
    s.endMs = sender.fromMs + seconds * 1000 + 500;
    return s;
}

// Two minutes of Wi-Fi's lateness, then a calm network for `calmSeconds`.
inline Scenario Wifi(unsigned seed, bool pulseAudio, double phaseMs, double calmSeconds = 60)
{
    std::mt19937 random(seed);
    Scenario s;
    s.server = ServerFor(pulseAudio, phaseMs);
    Sender sender;
    sender.seconds = 120 + calmSeconds;
    sender.fromMs = std::uniform_real_distribution<double>(0.0, 32.0)(random);
    s.calmFromMs = sender.fromMs + 120'000;
    Send(s.datagrams, sender, [&](long k) {
        return k * kBlockMs < 120'000 ? WifiDelay(random) : LoopbackDelay(random);
    });
    s.endMs = sender.fromMs + sender.seconds * 1000 + 500;
    return s;
}

// A steady stream; at `atMs` the sender is held up for a second, then sends three blocks at once
// (the two it held last and the one due), and goes on.
inline Scenario Burst(unsigned seed, bool pulseAudio, double phaseMs, double atMs = 20'000, double seconds = 60)
{
    Scenario s = Steady(seed, pulseAudio, phaseMs, seconds);
    const double heldUntil = atMs + 1000;
    std::vector<Datagram> kept;
    for (Datagram d : s.datagrams) {
        if (d.sentAt >= atMs && d.sentAt < heldUntil - 2 * kBlockMs)
            continue;  // never sent
        if (d.sentAt >= atMs && d.sentAt < heldUntil + kBlockMs)
            d.arrivesAt = std::max(d.arrivesAt, heldUntil + kBlockMs);
        kept.push_back(d);
    }
    s.datagrams = kept;
    SortByArrival(s.datagrams);
    s.calmFromMs = heldUntil + kBlockMs;
    return s;
}

// A rough patch, a pause of `pauseSeconds`, and then a steady stream from calmFromMs on: the
// patch is clumps of 10 blocks every 2 s for 20 s and 10 s of stream ("clumps"), 20 s of
// `senders` senders at once ("senders"), or 20 s of a sender 3 % slow ("slow").
inline Scenario Restart(const std::string& patch, unsigned seed, bool pulseAudio, double phaseMs,
                        double pauseSeconds = 60, int senders = 2)
{
    std::mt19937 random(seed);
    Scenario s;
    s.server = ServerFor(pulseAudio, phaseMs);
    auto loopback = [&](long) { return LoopbackDelay(random); };
    double patchEnds = 20'000;
    if (patch == "clumps") {
        Sender sender;
        sender.seconds = 20;
        Send(s.datagrams, sender, [&](long k) {
            const double sent = static_cast<double>(k + 1) * kBlockMs;
            const double clump = std::ceil(sent / 2000.0) * 2000.0;  // held until the next clump
            return clump - sent + LoopbackDelay(random);
        });
        for (Datagram& d : s.datagrams)  // ten of each clump's blocks, the last ten
            if (std::fmod(d.arrivesAt, 2000.0) > 1.0 && d.arrivesAt - d.sentAt > 10 * kBlockMs)
                d.arrivesAt = -1;
        std::erase_if(s.datagrams, [](const Datagram& d) { return d.arrivesAt < 0; });
        Sender streaming;
        streaming.fromMs = 20'000;
        streaming.seconds = 10;
        Send(s.datagrams, streaming, loopback);
        patchEnds = 30'000;
    } else if (patch == "senders") {
        for (int i = 0; i < senders; ++i) {
            Sender sender;
            sender.id = i;
            sender.seconds = 20;
            sender.fromMs = std::uniform_real_distribution<double>(0.0, 32.0)(random);
            Send(s.datagrams, sender, loopback);
        }
    } else {
        Sender sender;
        sender.seconds = 20;
        sender.ppm = -30'000;
        Send(s.datagrams, sender, loopback);
    }
    Sender fresh;
    fresh.id = 9;
    fresh.fromMs = patchEnds + pauseSeconds * 1000;
    fresh.seconds = 40;
    Send(s.datagrams, fresh, loopback);
    SortByArrival(s.datagrams);
    s.calmFromMs = fresh.fromMs;
    s.endMs = fresh.fromMs + 40'000 + 500;
    return s;
}

// A steady stream; at 20 s a client joins the sink and it renders in periods of `periodMs` from
// then on.
inline Scenario ClientJoins(unsigned seed, bool pulseAudio, double phaseMs, double periodMs)
{
    Scenario s = Steady(seed, pulseAudio, phaseMs, 60);
    s.server.changes.push_back({20'000, periodMs});
    s.calmFromMs = 20'000;
    return s;
}

// A steady stream whose capture delivers in pieces of `pieceMs`; at 20 s a client joins the
// capture's source and it delivers in pieces of 2 ms from then on: the lateness the pieces made
// is gone.
inline Scenario SourceJoins(unsigned seed, bool pulseAudio, double phaseMs, double pieceMs)
{
    constexpr double kJoinMs = 20'000;
    Scenario s = Steady(seed, pulseAudio, phaseMs, 60, 0, pieceMs);
    const Scenario after = Steady(seed, pulseAudio, phaseMs, 60, 0, 2);
    long from = std::numeric_limits<long>::max();  // the first block sent after the join
    for (const Datagram& d : s.datagrams)
        if (d.sentAt >= kJoinMs)
            from = std::min(from, d.block);
    std::erase_if(s.datagrams, [&](const Datagram& d) { return d.block >= from; });
    for (const Datagram& d : after.datagrams)
        if (d.block >= from)
            s.datagrams.push_back(d);
    SortByArrival(s.datagrams);
    s.calmFromMs = kJoinMs;
    return s;
}

// What an ideal receiver with three blocks would drop of these datagrams, and the least silence it
// would have if it held `levelMs` ahead of an on-time block: it plays each block as soon as the
// one before ends (or as it arrives), and drops a datagram that finds three blocks unplayed.
struct Bound {
    std::size_t drops = 0;
};
inline Bound IdealReceiver(const std::vector<Datagram>& datagrams, double from, double to)
{
    Bound b;
    std::array<double, 3> ends{};  // when each block slot's sound ends
    double playedTo = -1e9;
    for (const Datagram& d : datagrams) {
        if (d.arrivesAt >= to)
            break;
        auto free = std::find_if(ends.begin(), ends.end(), [&](double e) { return e <= d.arrivesAt; });
        if (free == ends.end()) {
            if (d.arrivesAt >= from)
                ++b.drops;
            continue;
        }
        playedTo = std::max(playedTo, d.arrivesAt) + kBlockMs;
        *free = playedTo;
    }
    return b;
}

// A scenario by the name the tools take: steady, wifi, burst, clumps, slow, sendersN, driftPPM
// (150 s), longdriftPPM (30 min), piecesMS (60 s), longpiecesMS (240 s), joinPERIOD,
// sourcejoinPIECEMS. Nothing for a name it does not know.
inline std::optional<Scenario> ByName(const std::string& name, unsigned seed, bool pulseAudio, double phaseMs)
{
    const auto after = [&](std::size_t prefix) { return std::atof(name.c_str() + prefix); };
    if (name == "steady")
        return Steady(seed, pulseAudio, phaseMs, 60);
    if (name == "wifi")
        return Wifi(seed, pulseAudio, phaseMs);
    if (name.rfind("drift", 0) == 0)
        return Steady(seed, pulseAudio, phaseMs, 150, after(5));
    if (name.rfind("longdrift", 0) == 0)
        return Steady(seed, pulseAudio, phaseMs, 1800, after(9));
    if (name.rfind("pieces", 0) == 0)
        return Steady(seed, pulseAudio, phaseMs, 60, 0, after(6));
    if (name.rfind("longpieces", 0) == 0)
        return Steady(seed, pulseAudio, phaseMs, 240, 0, after(10));
    if (name == "burst")
        return Burst(seed, pulseAudio, phaseMs);
    if (name == "clumps" || name == "slow")
        return Restart(name, seed, pulseAudio, phaseMs);
    if (name.rfind("senders", 0) == 0)
        return Restart("senders", seed, pulseAudio, phaseMs, 60, static_cast<int>(after(7)));
    if (name.rfind("join", 0) == 0)
        return ClientJoins(seed, pulseAudio, phaseMs, after(4));
    if (name.rfind("sourcejoin", 0) == 0)
        return SourceJoins(seed, pulseAudio, phaseMs, after(10));
    return std::nullopt;
}

} // namespace sim
