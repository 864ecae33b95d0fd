// link_probe: measures one audio link on its own audio server (PULSE_SERVER).
//
// The sound: a sequence of levels, each held for 977 samples (61 ms; a prime, so that the edges
// between them fall at every phase of a 512-sample block), of 160 loud µ-law codes in an order in
// which each pair of neighbours comes once in ten minutes. A level passes a change of the
// playback rate unchanged, which orvel's receiver makes to hold its latency, and only its edges
// are smoothed: each edge is found at the ear to a fraction of a sample where the sound crosses
// the middle of its two levels, and the pair of levels around it tells which edge it is.
//
// The microphone: a null sink ("mic") whose monitor is the sender's source. The probe feeds the
// sequence in real time into a FIFO (--mic), from which a player (pacat, started by the benchmark)
// plays it into that sink; the probe keeps the FIFO --mic-ahead-ms ahead, so that the player never
// runs dry. A null sink hands its sound to its monitor's recorders in pieces of its latency (on
// PulseAudio the least its clients ask for, on PipeWire its quantum), as a sound card's source
// does: the mouth recorder asks for pieces of --mouth-read-ms, which is how long the capture's
// pieces are (a real desktop's are 10-21.3 ms; a recorder that joins the source asking for less
// makes them smaller, as on a desktop).
//
// The probe records two places of the same server: the sender's source (the mouth, --mouth) and
// the receiver's sink ("rxsink.monitor", the ear). Each recording's samples are put on the
// monotonic clock by the earliest that reads returned, relative to the samples' count (a read can
// return late, never early), so a sample's time is when the last sample of its piece was handed
// over. A null sink renders its sound that far ahead of its clock, and its monitor hands it out
// then: the ear's times are put back by the sink's latency at that moment - the configured
// latency the server reports (PulseAudio; asked four times a second, as a client that joins the
// sink changes it), or where it reports none (PipeWire), the length of the pieces the ear is
// handed (the sink's quantum). The benchmark runs every link's sink at the same small latency:
// the ear asks for --read-ms (4 ms), no less than any link's player.
//
// Or the sender: with --send-ppm the probe itself sends the sequence to 127.0.0.1:26002 in
// datagrams of 512 bytes, one every 32 ms of a clock that runs that many ppm fast (negative:
// slow), as a sender whose sound card drifts. The mouth is then the sequence as spoken: each
// block's last sample at the time it was due, whenever (and whether) it was sent. --send-plan
// changes what the sender does from the window's start on, phase by phase (see Phase below):
// held up, in clumps, several senders at once, a pause, a slow clock, a network like Wi-Fi.
//
// What it writes:
//   PREFIX.result   key=value lines: latency percentiles, gaps and drops, CPU and memory; the
//                   pieces the mouth and the ear were handed in; per phase of a plan its figures
//   PREFIX.cdf      sorted latencies (ms) and their cumulative fraction, for the plot
//   PREFIX.events   the first gaps and drops: ear time (s) and length (ms); with --send-ppm also
//                   each block the probe sent more than 2 ms late: when due, and how late (ms)
//   PREFIX.series   each latency event (an edge): ear time (s), latency (ms), mouth time (s)
//   PREFIX.lines    each quarter second of each recording: the offset of its clock line (ms)
//
// usage: link_probe --seconds S --warmup W --out PREFIX [--read-ms MS] [--pids FILE]
//                   [--mouth SOURCE] [--mouth-read-ms MS]
//                   [--mic FIFO [--mic-ahead-ms MS] [--mic-pipe-bytes N]]
//                   [--send-ppm PPM [--send-plan PLAN]] [--events FILE] [--wire 1]
//   --mouth         the sender's source (default mic.monitor)
//   --mouth-read-ms the fragment the mouth recorder asks for (default --read-ms; may be
//                   fractional, 21.25): the pieces the capture is handed in
//   --mic-pipe-bytes  the size of the microphone's pipe (default 4096)
//   --send-plan     phases from the window's start, comma-separated, each KIND[=ARG][:SECONDS]
//                   (the last may run to the end): stream[=PPM], pause, hold, clumps[=BLOCKS],
//                   senders[=N], wifi[=SEED]; before the window and after the plan, a stream
//   --wire 1    also where each block's time goes, from the datagrams to port 26002 on lo:
//               wire_to_ms (its last sample at the mouth to sent), wire_along_ms (sent to
//               delivered), wire_from_ms (delivered to its first sample at the ear); medians
//   --events    a file of "WHAT EPOCH_SECONDS" lines, read at the end: moments of the run, each
//               noted as mark_WHAT (s into the window; the first of each WHAT), e.g. when a
//               client joined; "back" the times a held server or sink went on again (for each,
//               how long until sound captured after it is heard: recover_ms)
//   --pids      a file of NAME=PID lines, the link's processes, read when the window starts (the
//               probe runs first, so that the link starts on sinks already set up as they stay)
//   --read-ms   the ear's fragment (default 4 ms): the resolution of the measurement, and the
//               longest period the receiver's sink renders in
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRate = 16000.0;
std::size_t g_readBytes = 64;              // the ear's fragment: 4 ms (--read-ms)
// What each recorder reads at a time: 1 ms, less than any piece a server hands out, so that a read
// ends within a millisecond of each piece's end (a piece is not quite the fragment asked for).
constexpr std::size_t kReadBytes = 16;
constexpr std::uint8_t kSilence = 0xFF;
int g_micPipeBytes = 4096;                  // --mic-pipe-bytes
std::atomic<std::size_t> g_micLost{0};      // samples the pipe source did not take
// The blocks the sender sent later than due by more than kSendLateMs: when due (s since the
// origin) and by how much (ms). Written by the sender only, read once it has ended.
constexpr double kSendLateMs = 2.0;
std::vector<std::pair<double, double>> g_sentLate;

double Seconds(Clock::time_point t, Clock::time_point origin)
{
    return std::chrono::duration<double>(t - origin).count();
}

std::uint8_t Norm(std::uint8_t b) { return b == 0x7F ? kSilence : b; }

// The sequence of levels. Level number n is µ-law code 0x10 + n (n < 80, below zero) or
// 0x90 + n - 80 (above). Round j of 160 levels steps through the numbers by kSteps[j], each
// coprime to 160: neighbours (a, b) tell the round by b - a and the place by a / step.
constexpr std::size_t kHold = 977;
constexpr std::size_t kLevels = 160;
constexpr std::size_t kRounds = 64;  // 64 rounds of 160 levels: 10240 levels, 10.4 minutes
constexpr std::size_t kPeriod = kLevels * kRounds;

std::size_t StepOf(std::size_t round)
{
    static const auto steps = [] {
        std::array<std::size_t, kRounds> s{};
        std::size_t n = 0;
        for (std::size_t v = 1; n < kRounds; v += 2)
            if (v % 5 != 0)
                s[n++] = v;  // odd and not a multiple of 5: coprime to 160
        return s;
    }();
    return steps[round % kRounds];
}

// The offset per round, a multiple of 5, keeps a round's first level off its neighbour's
// number: the last of round j is 5 j - step, the first of round j + 1 is 5 j + 5, and no step
// is -5 (mod 160). Two equal neighbours would be heard as one level held twice as long.
constexpr std::size_t kOffset = 5;

std::size_t NumberOf(std::size_t level)  // the level number of the sequence's level-th level
{
    const std::size_t round = (level / kLevels) % kRounds, place = level % kLevels;
    return (place * StepOf(round) + round * kOffset) % kLevels;
}

std::uint8_t CodeOf(std::size_t number)
{
    return static_cast<std::uint8_t>(number < 80 ? 0x10 + number : 0x90 + (number - 80));
}

std::optional<std::size_t> NumberOfCode(std::uint8_t code)
{
    if (code >= 0x10 && code < 0x60)
        return code - 0x10;
    if (code >= 0x90 && code < 0xE0)
        return code - 0x90 + 80;
    return std::nullopt;
}

// Whether each pair of neighbours comes once in the sequence's period, and no level is its
// neighbour's number: else an edge is taken for another, or two levels are heard as one.
bool SequenceTellsItsLevels()
{
    std::vector<bool> seen(kLevels * kLevels);
    for (std::size_t level = 0; level < kPeriod; ++level) {
        const std::size_t a = NumberOf(level), b = NumberOf(level + 1);
        if (a == b || seen[a * kLevels + b])
            return false;
        seen[a * kLevels + b] = true;
    }
    return true;
}

// The i-th byte of the sequence.
std::uint8_t SequenceByte(std::size_t i) { return CodeOf(NumberOf(i / kHold)); }

pa_simple* Open(pa_stream_direction_t direction, const char* device, const pa_buffer_attr& attr)
{
    const pa_sample_spec sampleSpec{PA_SAMPLE_ULAW, 16000, 1};
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "link_probe", direction, device, "probe", &sampleSpec, nullptr,
                                 &attr, &error);
    if (s == nullptr)
        throw std::runtime_error(std::string("pa_simple_new ") + device + ": " + pa_strerror(error));
    return s;
}

// One recorder: the bytes and, for each read, the count of bytes so far and when it returned.
struct Recording {
    std::vector<std::uint8_t> bytes;
    std::vector<std::pair<std::size_t, double>> reads;

    // Room for `seconds` of sound, taken before the run: a vector that grows copies all it
    // holds, 8 MB at 524 s in, and a sender or a recorder that copies is late meanwhile.
    void Reserve(double seconds)
    {
        const auto samples = static_cast<std::size_t>(seconds * kRate);
        bytes.reserve(samples);
        reads.reserve(samples / kReadBytes + samples / 512);
    }
};

// The mouth: a recorder of the sender's source that asks for fragments of `fragmentBytes`, which
// sets the pieces a null sink's monitor hands out. (Reads of a whole fragment ended at every
// phase of the server's pieces, which are not quite that long, and a sound that came in time
// looked up to a piece late, then early again, every few seconds.)
void Record(const char* source, std::size_t fragmentBytes, Clock::time_point origin, const std::atomic<bool>& stop,
            Recording& out)
{
    pa_buffer_attr attr{};
    attr.maxlength = 32000;  // 2 s before the server would drop any
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(fragmentBytes);
    pa_simple* s = Open(PA_STREAM_RECORD, source, attr);
    std::vector<std::uint8_t> chunk(kReadBytes);
    while (!stop.load()) {
        int error = 0;
        if (pa_simple_read(s, chunk.data(), chunk.size(), &error) < 0) {
            std::fprintf(stderr, "link_probe: read %s: %s\n", source, pa_strerror(error));
            break;
        }
        out.bytes.insert(out.bytes.end(), chunk.begin(), chunk.end());
        out.reads.emplace_back(out.bytes.size(), Seconds(Clock::now(), origin));
    }
    pa_simple_free(s);
}

// The ear: a recorder of the receiver's sink's monitor, started anew on SIGUSR1, which the
// benchmark sends while it holds the sink suspended: on PipeWire a recorder that lives through a
// suspension hears nothing after it. The latest recorder appends to the one recording; one left
// behind stops at its next read, or waits in it for good, so it is let go, and what it shares
// lives as long as any recorder does.
struct Ear {
    std::mutex lock;
    Recording recording;
    std::atomic<unsigned> generation{0};
    std::atomic<bool> stop{false};
};

void RecordEar(const std::shared_ptr<Ear>& ear, unsigned generation, Clock::time_point origin)
{
    pa_buffer_attr attr{};
    attr.maxlength = 32000;
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(g_readBytes);
    pa_simple* s = nullptr;
    try {
        s = Open(PA_STREAM_RECORD, "rxsink.monitor", attr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "link_probe: %s\n", e.what());
        return;
    }
    std::vector<std::uint8_t> chunk(kReadBytes);
    while (!ear->stop.load() && ear->generation.load() == generation) {
        int error = 0;
        if (pa_simple_read(s, chunk.data(), chunk.size(), &error) < 0) {
            std::fprintf(stderr, "link_probe: read rxsink.monitor: %s\n", pa_strerror(error));
            break;
        }
        const double t = Seconds(Clock::now(), origin);
        const std::lock_guard<std::mutex> hold(ear->lock);
        if (ear->generation.load() != generation)
            break;
        Recording& out = ear->recording;
        out.bytes.insert(out.bytes.end(), chunk.begin(), chunk.end());
        out.reads.emplace_back(out.bytes.size(), t);
    }
    pa_simple_free(s);
}

// The 16-bit sample of a G.711 µ-law code word.
std::int16_t FromMuLaw(std::uint8_t code)
{
    const int u = ~code & 0xFF;
    const int magnitude = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return static_cast<std::int16_t>((u & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84);
}

// Feeds the microphone's FIFO in real time, 8 ms at a time, `aheadMs` ahead, in µ-law (the
// player converts). The writes do not wait: where the player does not take its sound (a stopped
// server), it is lost, as a microphone's is.
void FeedMic(const std::string& fifo, double aheadMs, Clock::time_point origin, const std::atomic<bool>& stop)
{
    int fd = -1;
    while (!stop.load() && (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A small pipe: what a player that stops taking it would find later.
    if (fd >= 0)
        fcntl(fd, F_SETPIPE_SZ, g_micPipeBytes);
    constexpr std::size_t kPiece = 128;  // samples: 8 ms
    std::uint8_t piece[kPiece];
    const auto start = origin - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(aheadMs));
    for (std::size_t k = 0; !stop.load(); ++k) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(8000 * k));
        for (std::size_t j = 0; j < kPiece; ++j)
            piece[j] = SequenceByte(k * kPiece + j);
        const ssize_t wrote = write(fd, piece, sizeof piece);
        if (wrote < 0 && errno == EAGAIN)
            g_micLost += kPiece;
        if (wrote < 0 && errno != EAGAIN)
            break;
    }
    if (fd >= 0)
        close(fd);
}

// One phase of the probe as a sender, from `start` to `end` (s after the window's start):
//   stream[=PPM]    a block every 32 ms of a clock PPM fast (default: --send-ppm)
//   pause           nothing sent (the sound goes on, unheard)
//   hold            nothing sent; the first block after it comes with the last two held, three
//                   at once, as a sender held up sends them
//   clumps[=N]      every 2 s the last N blocks at once (default 10), nothing between
//   senders[=N]     N senders at once (default 2): the probe's stream and N - 1 others, each a
//                   block every 32 ms of a sound that is no level of the sequence, spread evenly
//                   between the probe's blocks
//   wifi[=SEED]     each datagram 1-3 ms late, one in fifty 30-80 ms late, on a schedule seeded
//                   by SEED (default 1), in order: a datagram waits behind a late one
struct Phase {
    std::string kind;
    double arg = NAN;
    double start = 0, end = std::numeric_limits<double>::infinity();
};

// The phases of --send-plan, laid end to end from 0.
std::vector<Phase> ParsePlan(const std::string& plan)
{
    std::vector<Phase> phases;
    std::istringstream list(plan);
    std::string item;
    double at = 0;
    while (std::getline(list, item, ',')) {
        Phase phase;
        const auto colon = item.find(':');
        double length = std::numeric_limits<double>::infinity();
        if (colon != std::string::npos) {
            length = std::stod(item.substr(colon + 1));
            item.resize(colon);
        }
        const auto eq = item.find('=');
        if (eq != std::string::npos) {
            phase.arg = std::stod(item.substr(eq + 1));
            item.resize(eq);
        }
        static const char* const kKinds[] = {"stream", "pause", "hold", "clumps", "senders", "wifi"};
        if (std::find(std::begin(kKinds), std::end(kKinds), item) == std::end(kKinds))
            throw std::runtime_error("unknown phase in --send-plan: " + item);
        phase.kind = item;
        phase.start = at;
        phase.end = at + length;
        at = phase.end;
        phases.push_back(phase);
    }
    return phases;
}

const Phase* PhaseAt(const std::vector<Phase>& phases, double t)
{
    for (const Phase& p : phases)
        if (t >= p.start && t < p.end)
            return &p;
    return nullptr;
}

// How late the Wi-Fi profile makes each datagram (s): a seeded draw, the same in every run.
// std::mt19937 is the same on every standard library; its numbers are mapped here, not by a
// distribution (whose results the standard leaves to the library).
class WifiDelays {
public:
    explicit WifiDelays(double seed) : random_(static_cast<std::uint32_t>(std::isnan(seed) ? 1 : seed)) {}
    double Next()
    {
        const bool late = Uniform() < 1.0 / 50.0;
        return late ? 0.030 + 0.050 * Uniform() : 0.001 + 0.002 * Uniform();
    }

private:
    double Uniform() { return static_cast<double>(random_() >> 8) / 16777216.0; }
    std::mt19937 random_;
};

// Sends the sequence to the receiver, a block every 32 ms of a clock `ppm` fast, from `warmup` s
// on as `plan` says. The mouth is the sequence as spoken: each block's last sample when due.
void SendBlocks(double ppm, const std::vector<Phase>& plan, double warmup, Clock::time_point origin,
                const std::atomic<bool>& stop, Recording& mouth)
{
    constexpr std::size_t kMaxSenders = 8;
    std::array<int, kMaxSenders> sockets{};
    for (int& s : sockets)
        s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // each its own port: another sender
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(26002);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto at = [&](double t) { return origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t)); };
    auto send = [&](int s, const std::vector<std::uint8_t>& b) {
        sendto(s, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    // A block of another sender: a sound the ear takes for neither a level nor silence.
    const std::vector<std::uint8_t> foreign(512, 0x70);
    std::optional<WifiDelays> wifi;
    std::vector<std::vector<std::uint8_t>> held;
    const Phase* last = nullptr;
    double due = 0, lastClump = 0, released = 0;
    for (std::size_t k = 0; !stop.load(); ++k) {
        const Phase* phase = PhaseAt(plan, due - warmup);
        const std::string kind = phase != nullptr ? phase->kind : "stream";
        const double rate = kind == "stream" && phase != nullptr && !std::isnan(phase->arg) ? phase->arg : ppm;
        const double next = due + 0.032 / (1.0 + rate * 1e-6);
        if (phase != last) {
            if (kind == "wifi")
                wifi.emplace(phase->arg);
            if (kind == "clumps")
                lastClump = due;
            if (last == nullptr || last->kind != "hold")
                held.clear();  // what a clump did not send is never sent
        }
        std::this_thread::sleep_until(at(due));
        std::vector<std::uint8_t> block(512);
        for (std::size_t j = 0; j < block.size(); ++j)
            block[j] = SequenceByte(k * 512 + j);
        double meant = due;  // when the block was meant to go; NAN: it does not
        if (kind == "hold" || kind == "pause") {
            meant = NAN;
        } else if (kind == "clumps") {
            meant = NAN;
            held.push_back(block);
            const auto blocks = static_cast<std::size_t>(std::isnan(phase->arg) ? 10 : phase->arg);
            if (due - lastClump >= 2.0) {
                for (std::size_t h = held.size() > blocks ? held.size() - blocks : 0; h < held.size(); ++h)
                    send(sockets[0], held[h]);
                held.clear();
                lastClump = due;
            }
        } else {
            // After a hold: the last two held first.
            for (std::size_t h = held.size() > 2 ? held.size() - 2 : 0; h < held.size(); ++h)
                send(sockets[0], held[h]);
            held.clear();
            if (kind == "wifi") {
                meant = std::max(due + wifi->Next(), released);
                std::this_thread::sleep_until(at(meant));
                released = meant;
            }
            send(sockets[0], block);
        }
        if (!std::isnan(meant)) {
            const double lateMs = 1000.0 * (Seconds(Clock::now(), origin) - meant);
            if (lateMs > kSendLateMs && g_sentLate.size() < g_sentLate.capacity())
                g_sentLate.emplace_back(due, lateMs);
        }
        if (kind == "senders") {
            const auto n = std::min(kMaxSenders, static_cast<std::size_t>(std::isnan(phase->arg) ? 2 : phase->arg));
            for (std::size_t j = 1; j < n; ++j) {
                std::this_thread::sleep_until(at(due + (next - due) * static_cast<double>(j) / static_cast<double>(n)));
                send(sockets[j], foreign);
            }
        }
        // Recorded after the send, so that nothing the record does makes a block late.
        mouth.bytes.insert(mouth.bytes.end(), block.begin(), block.end());
        mouth.reads.emplace_back(mouth.bytes.size(), due);
        if (kind == "hold")
            held.push_back(std::move(block));
        last = phase;
        due = next;
    }
    for (const int s : sockets)
        close(s);
}

// The datagrams to port 26002 on the loopback interface, as the kernel sees them: each one's
// payload and when it was sent and when it was delivered (the kernel's receive stamps of an
// AF_PACKET socket, on the realtime clock, put on the origin's clock by `originEpoch`).
struct Datagram {
    std::vector<std::uint8_t> payload;
    double sent = NAN, delivered = NAN;
};

void RecordWire(double originEpoch, const std::atomic<bool>& stop, std::vector<Datagram>& out)
{
    // Every protocol: only so does a socket see what this host sends as well as what it receives.
    const int s = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (s < 0) {
        std::perror("link_probe: AF_PACKET socket");
        return;
    }
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    const timeval tick{0, 100000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    sockaddr_ll lo{};
    lo.sll_family = AF_PACKET;
    lo.sll_protocol = htons(ETH_P_ALL);
    lo.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (bind(s, reinterpret_cast<const sockaddr*>(&lo), sizeof lo) < 0) {
        std::perror("link_probe: bind to lo");
        close(s);
        return;
    }
    std::vector<std::uint8_t> packet(2048);
    std::array<char, 256> control{};
    // A datagram is seen twice on lo: sent (outgoing), then delivered (to this host).
    std::map<std::vector<std::uint8_t>, std::size_t> pending;
    while (!stop.load()) {
        sockaddr_ll from{};
        iovec io{packet.data(), packet.size()};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t n = recvmsg(s, &message, 0);
        if (n < 28 || from.sll_protocol != htons(ETH_P_IP))
            continue;
        const std::size_t header = std::size_t{4} * (packet[0] & 0x0FU);
        if (packet[9] != IPPROTO_UDP || static_cast<std::size_t>(n) != header + 8 + 512 ||
            ((packet[header + 2] << 8) | packet[header + 3]) != 26002)
            continue;
        double at = NAN;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts{};
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                at = static_cast<double>(ts.tv_sec) - originEpoch + static_cast<double>(ts.tv_nsec) / 1e9;
            }
        std::vector<std::uint8_t> payload(packet.begin() + static_cast<std::ptrdiff_t>(header + 8),
                                          packet.begin() + static_cast<std::ptrdiff_t>(header + 8 + 512));
        if (from.sll_pkttype == PACKET_OUTGOING) {
            pending[payload] = out.size();
            out.push_back({std::move(payload), at, NAN});
        } else if (const auto it = pending.find(payload); it != pending.end()) {
            out[it->second].delivered = at;
            pending.erase(it);
        }
    }
    close(s);
}

// The clock line of a recording: sample k was there by time TimeOf(k). The offset of the line is
// the earliest over the reads that brought k and the half second after it: a read returns late,
// never early, and a server that stalls, or hands out its sound in other pieces from some moment
// on (a client joined), shifts it only from there (a window before k as well moved the samples of
// the seconds before a recorder joined the source by up to a piece); where the recording waited (the server stopped, or its sink suspended), and its
// samples came later than the ones before would say, the line starts again. Where they come
// faster than they play (a null sink, or PipeWire's pipe source, catching up on the time it
// stood still), the line is no line: each sample is there by the read that returned it.
class Line {
public:
    static constexpr std::size_t kBucket = 4000;  // samples: a quarter of a second
    explicit Line(const Recording& r) : reads_(r.reads)
    {
        for (const auto& [count, t] : r.reads) {
            const std::size_t bucket = count / kBucket;
            if (bucket >= offsets_.size())
                offsets_.resize(bucket + 1, kNone);
            offsets_[bucket] = std::min(offsets_[bucket], t - static_cast<double>(count) / kRate);
        }
        segments_.resize(offsets_.size());
        fast_.resize(offsets_.size());
        double last = kNone;
        std::size_t segment = 0, lastIndex = 0;
        for (std::size_t i = 0; i < offsets_.size(); ++i) {
            if (offsets_[i] < kNone) {
                if (last < kNone && offsets_[i] - last > 0.020)
                    ++segment;
                if (last < kNone && last - offsets_[i] > 0.020) {
                    ++segment;
                    fast_[i] = fast_[lastIndex] = true;
                }
                last = offsets_[i];
                lastIndex = i;
            }
            segments_[i] = segment;
        }
        // Where the recording waited: a read whose samples came 0.2 s or more later than those
        // of the read before would say starts an epoch (the samples from the count before it on).
        for (std::size_t i = 1; i < reads_.size(); ++i) {
            const double before = reads_[i - 1].second - static_cast<double>(reads_[i - 1].first) / kRate;
            const double now = reads_[i].second - static_cast<double>(reads_[i].first) / kRate;
            if (now - before > 0.2)
                epochs_.push_back(reads_[i - 1].first);
        }
    }
    const std::vector<double>& Offsets() const { return offsets_; }
    double TimeOf(std::size_t k) const
    {
        const auto b = std::min(k / kBucket, offsets_.empty() ? 0 : offsets_.size() - 1);
        if (!fast_.empty() && fast_[b]) {
            const auto read = std::upper_bound(reads_.begin(), reads_.end(), k,
                                               [](std::size_t x, const auto& r) { return x < r.first; });
            if (read != reads_.end())
                return read->second - static_cast<double>(read->first - k) / kRate;
        }
        // The earliest offset of the reads that brought k and the half second after it, in its
        // epoch.
        const auto epochOf = [this](std::size_t sample) {
            return std::upper_bound(epochs_.begin(), epochs_.end(), sample) - epochs_.begin();
        };
        const auto epoch = epochOf(k);
        constexpr std::size_t kAhead = 16000 / 2;
        const auto byCount = [](const std::pair<std::size_t, double>& r, std::size_t x) { return r.first < x; };
        double best = kNone;
        for (auto r = std::lower_bound(reads_.begin(), reads_.end(), k + 1, byCount);
             r != reads_.end() && r->first <= k + kAhead; ++r)
            if (epochOf(r->first - 1) == epoch)
                best = std::min(best, r->second - static_cast<double>(r->first) / kRate);
        if (best == kNone) {  // no read near k (past the end): the bucket's line
            best = kNone;
            for (std::size_t i = b >= 20 ? b - 20 : 0; i <= b + 20 && i < offsets_.size(); ++i)
                if (segments_[i] == segments_[b])
                    best = std::min(best, offsets_[i]);
        }
        return best + static_cast<double>(k) / kRate;
    }
    // The first sample that was there at or after time t.
    std::size_t IndexAt(double t, std::size_t size) const
    {
        std::size_t lo = 0, hi = size;
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (TimeOf(mid) < t)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

private:
    static constexpr double kNone = 1e9;
    std::vector<std::pair<std::size_t, double>> reads_;
    std::vector<double> offsets_;
    std::vector<std::size_t> segments_;
    std::vector<bool> fast_;
    std::vector<std::size_t> epochs_;  // the first sample of each epoch after the first
};

double Linear(std::uint8_t code) { return FromMuLaw(Norm(code)); }

bool Silent(std::uint8_t b) { return Norm(b) == kSilence || b == 0x00; }

// A level held in a recording: where it starts and ends (its first and one past its last
// sample of that code), and its number.
struct Level {
    std::size_t begin, end, number;
};

// The levels of a recording, in order: runs of one code of the sequence of at least kLeast
// samples (a level's edges are smoothed, and a gap may split it: then it counts as two).
std::vector<Level> LevelsIn(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t to)
{
    constexpr std::size_t kLeast = 160;
    std::vector<Level> levels;
    for (std::size_t i = from; i < to;) {
        std::size_t j = i;
        while (j < to && v[j] == v[i])
            ++j;
        if (const auto n = NumberOfCode(v[i]); n && j - i >= kLeast)
            levels.push_back({i, j, *n});
        i = j;
    }
    return levels;
}

// Where the sound crosses the middle between two levels, a before b, as a fractional index.
double EdgeBetween(const std::vector<std::uint8_t>& v, const Level& a, const Level& b)
{
    const double mid = (Linear(CodeOf(a.number)) + Linear(CodeOf(b.number))) / 2;
    const bool rising = Linear(CodeOf(b.number)) > Linear(CodeOf(a.number));
    for (std::size_t i = a.end - 1; i + 1 <= b.begin; ++i) {
        const double x = Linear(v[i]), y = Linear(v[i + 1]);
        if ((rising && x < mid && y >= mid) || (!rising && x > mid && y <= mid))
            return static_cast<double>(i) + (mid - x) / (y - x);
    }
    return static_cast<double>(a.end) - 0.5;
}

// Which level of the sequence a level numbered `a` followed by one numbered `b` is: the last
// such before `notAfter` (a level of the sequence; the pairs repeat every kPeriod levels).
std::optional<std::size_t> LevelOfPair(std::size_t a, std::size_t b, std::size_t notAfter)
{
    std::optional<std::size_t> best;
    for (std::size_t round = 0; round < kRounds; ++round) {
        // place * step + round * kOffset = a (mod 160)
        const std::size_t step = StepOf(round);
        std::size_t place = 0;
        while (place < kLevels && (place * step + round * kOffset) % kLevels != a)
            ++place;
        std::size_t level = round * kLevels + place;
        if (NumberOf(level + 1) != b)
            continue;
        if (level > notAfter)
            continue;
        level += (notAfter - level) / kPeriod * kPeriod;
        if (!best || level > *best)
            best = level;
    }
    return best;
}

// The configured latency of a sink (s), how far a null sink renders ahead of its clock, asked
// four times a second until `stop`: when it was asked (s since the origin) and the answer. A
// client that joins the sink can change it; PipeWire's PulseAudio service answers 0.
void WatchSinkLatency(const char* sink, Clock::time_point origin, const std::atomic<bool>& stop,
                      std::vector<std::pair<double, double>>& out)
{
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "link_probe");
    // One turn of the loop, waiting at most 20 ms, so that `stop` is seen even while the server
    // is held.
    auto turn = [loop] {
        return pa_mainloop_prepare(loop, 20000) >= 0 && pa_mainloop_poll(loop) >= 0 && pa_mainloop_dispatch(loop) >= 0;
    };
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0) {
        pa_context_state_t state;
        while ((state = pa_context_get_state(context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state) && !stop.load())
            if (!turn())
                break;
        for (auto next = Clock::now(); pa_context_get_state(context) == PA_CONTEXT_READY && !stop.load();) {
            double latency = NAN;
            pa_operation* query = pa_context_get_sink_info_by_name(
                context, sink,
                [](pa_context*, const pa_sink_info* info, int, void* answer) {
                    if (info != nullptr)
                        *static_cast<double*>(answer) = static_cast<double>(info->configured_latency) / 1e6;
                },
                &latency);
            if (query == nullptr)
                break;
            const double asked = Seconds(Clock::now(), origin);
            while (pa_operation_get_state(query) == PA_OPERATION_RUNNING && !stop.load())
                if (!turn())
                    break;
            pa_operation_unref(query);
            if (!std::isnan(latency))
                out.emplace_back(asked, latency);
            next += std::chrono::milliseconds(250);
            while (Clock::now() < next && !stop.load())
                if (!turn())
                    break;
        }
        pa_context_disconnect(context);
    }
    pa_context_unref(context);
    pa_mainloop_free(loop);
}

// The pieces a recording was handed in between times `from` and `to` (s since the origin): the
// median time between the moments reads returned (the reads of one piece return within a
// millisecond of each other), in seconds.
double PieceOf(const Recording& r, double from, double to)
{
    std::vector<double> pieces;
    double pieceAt = NAN;
    for (const auto& read : r.reads) {
        const double t = read.second;
        if (!std::isnan(pieceAt) && t - pieceAt <= 0.001)
            continue;
        if (!std::isnan(pieceAt) && pieceAt >= from && t < to)
            pieces.push_back(t - pieceAt);
        pieceAt = t;
    }
    if (pieces.empty())
        return NAN;
    std::sort(pieces.begin(), pieces.end());
    return pieces[pieces.size() / 2];
}

struct Event {
    double at;     // ear time, s after the window start
    double ms;     // length
    const char* kind;
    double mouth;  // when the sound it concerns was spoken, s after the window start (NAN: unknown)
};

struct CpuSample {
    double seconds = 0;  // utime + stime
    long rssKb = 0;
};

CpuSample ReadCpu(pid_t pid)
{
    CpuSample s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return s;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)  // fields 14 and 15: utime, stime
        if (i >= 14)
            ticks += std::stod(field);
    s.seconds = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            s.rssKb = std::atol(line.c_str() + 6);
    return s;
}

// Each thread of a process: its name and its CPU time (from the scheduler, in ns), by thread id.
// The thread the process started with is named "main".
std::map<pid_t, std::pair<std::string, double>> ReadThreads(pid_t pid)
{
    std::map<pid_t, std::pair<std::string, double>> threads;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const pid_t tid = std::stoi(entry.path().filename().string());
        std::ifstream comm(entry.path() / "comm");
        std::ifstream schedstat(entry.path() / "schedstat");
        std::string name;
        double ns = 0;
        if (!std::getline(comm, name) || !(schedstat >> ns))
            continue;
        threads[tid] = {tid == pid ? "main" : name, ns / 1e9};
    }
    return threads;
}

double Percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return NAN;
    const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size()))) - 1;
    return sorted[std::min(i, sorted.size() - 1)];
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 20, warmup = 3;
    std::string out = "probe";
    std::string pidFile, mic, eventsFile, mouthSource = "mic.monitor", plan;
    double micAheadMs = 0, sendPpm = 0, mouthReadMs = NAN;
    bool send = false, wire = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--seconds")
            seconds = std::stod(v);
        else if (a == "--warmup")
            warmup = std::stod(v);
        else if (a == "--read-ms")
            g_readBytes = 16 * static_cast<std::size_t>(std::stoi(v));
        else if (a == "--mouth")
            mouthSource = v;
        else if (a == "--mouth-read-ms")
            mouthReadMs = std::stod(v);
        else if (a == "--out")
            out = v;
        else if (a == "--pids")
            pidFile = v;
        else if (a == "--mic")
            mic = v;
        else if (a == "--mic-pipe-bytes")
            g_micPipeBytes = std::stoi(v);
        else if (a == "--mic-ahead-ms")
            micAheadMs = std::stod(v);
        else if (a == "--send-ppm") {
            send = true;
            sendPpm = std::stod(v);
        } else if (a == "--send-plan")
            plan = v;
        else if (a == "--wire")
            wire = v == "1";
        else if (a == "--events")
            eventsFile = v;
        else {
            std::fprintf(stderr, "usage: link_probe --seconds S --warmup W --out PREFIX [--read-ms MS] [--pids FILE] "
                                 "[--mouth SOURCE] [--mouth-read-ms MS] [--mic FIFO [--mic-ahead-ms MS] [--mic-pipe-bytes N]] "
                                 "[--send-ppm PPM [--send-plan PLAN]] [--events FILE] [--wire 1]\n");
            return 2;
        }
    }

    if (!SequenceTellsItsLevels()) {
        std::fprintf(stderr, "link_probe: the sequence repeats a pair of neighbours\n");
        return 2;
    }
    std::vector<Phase> phases;
    try {
        phases = ParsePlan(plan);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "link_probe: %s\n", e.what());
        return 2;
    }
    // 16 samples a millisecond.
    const auto mouthReadBytes = std::isnan(mouthReadMs) ? g_readBytes : static_cast<std::size_t>(std::lround(16 * mouthReadMs));
    const auto origin = Clock::now();
    // The epoch time of the origin, for the events' times.
    const double originEpoch = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The recorders stop first: the microphone has nothing to give once it is no longer fed.
    std::atomic<bool> stop{false}, stopFeeding{false};
    Recording mouth;
    const auto earShared = std::make_shared<Ear>();
    const double room = warmup + seconds + 30;  // the run, the time to stop, and to spare
    g_sentLate.reserve(4096);
    mouth.Reserve(room);
    earShared->recording.Reserve(room);
    std::thread mouthThread, earThread, player, wireThread, latencyThread;
    std::vector<std::pair<double, double>> sinkLatencies;  // (asked, s) of rxsink
    sinkLatencies.reserve(static_cast<std::size_t>(room * 4 + 16));
    std::vector<Datagram> datagrams;
    if (wire)
        datagrams.reserve(static_cast<std::size_t>(2 * room / 0.032));
    // SIGUSR1 (start the ear anew) is taken by sigtimedwait below, in no other thread.
    sigset_t restart;
    sigemptyset(&restart);
    sigaddset(&restart, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &restart, nullptr);
    try {
        if (send)
            player = std::thread([&] { SendBlocks(sendPpm, phases, warmup, origin, stopFeeding, mouth); });
        else
            mouthThread = std::thread([&] { Record(mouthSource.c_str(), mouthReadBytes, origin, stop, mouth); });
        earThread = std::thread(RecordEar, earShared, 0U, origin);
        if (!send && !mic.empty())
            player = std::thread([&] { FeedMic(mic, micAheadMs, origin, stopFeeding); });
        if (wire)
            wireThread = std::thread([&] { RecordWire(originEpoch, stop, datagrams); });
        latencyThread = std::thread([&] { WatchSinkLatency("rxsink", origin, stop, sinkLatencies); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "link_probe: %s\n", e.what());
        return 1;
    }

    // Waits until `seconds` after the origin, starting the ear anew on each SIGUSR1 meanwhile.
    auto waitUntil = [&](double at) {
        const auto until = origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            const auto left = std::min<Clock::duration>(until - now, std::chrono::milliseconds(100));
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            if (sigtimedwait(&restart, nullptr, &wait) != SIGUSR1)
                continue;
            earShared->generation.fetch_add(1);
            earThread.detach();
            earThread = std::thread(RecordEar, earShared, earShared->generation.load(), origin);
        }
    };

    // CPU and memory of the link's processes over the measured window.
    waitUntil(warmup);
    std::vector<std::pair<std::string, pid_t>> pids;
    if (!pidFile.empty()) {
        std::ifstream file(pidFile);
        std::string line;
        while (std::getline(file, line))
            if (const auto eq = line.find('='); eq != std::string::npos)
                pids.emplace_back(line.substr(0, eq), std::stoi(line.substr(eq + 1)));
    }
    std::vector<CpuSample> before, after;
    std::vector<std::map<pid_t, std::pair<std::string, double>>> threadsBefore, threadsAfter;
    for (const auto& p : pids) {
        before.push_back(ReadCpu(p.second));
        threadsBefore.push_back(ReadThreads(p.second));
    }
    waitUntil(warmup + seconds);
    for (const auto& p : pids) {
        after.push_back(ReadCpu(p.second));
        threadsAfter.push_back(ReadThreads(p.second));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    earShared->stop = true;
    if (mouthThread.joinable())
        mouthThread.join();
    earThread.join();
    if (wireThread.joinable())
        wireThread.join();
    latencyThread.join();
    const Recording& ear = earShared->recording;  // no recorder appends any more
    stopFeeding = true;
    if (player.joinable())
        player.join();

    // The mouth: when each level of the sequence started (its edge from the one before).
    const Line mouthLine(mouth), earLine(ear);
    std::map<std::size_t, double> mouthAt;  // level -> time (s since the origin)
    std::size_t mouthBreaks = 0;
    if (send) {
        // As sent: each block's last sample at its send.
        for (std::size_t level = 1; level * kHold < mouth.bytes.size(); ++level) {
            const std::size_t sample = level * kHold, block = sample / 512;
            if (block < mouth.reads.size())
                mouthAt[level] = mouth.reads[block].second - static_cast<double>(512 - sample % 512) / kRate -
                                 0.5 / kRate;
        }
    } else {
        const std::vector<Level> levels = LevelsIn(mouth.bytes, 0, mouth.bytes.size());
        for (std::size_t i = 1; i < levels.size(); ++i) {
            const Level& a = levels[i - 1];
            const Level& b = levels[i];
            // The source itself broke the sequence (silence or a piece missing at the mouth):
            // what the link then loses is not the link's doing. Counted in the window.
            const double t = mouthLine.TimeOf(b.begin);
            const bool full = i + 1 == levels.size() || (b.end - b.begin + 40 >= kHold && b.end - b.begin <= kHold + 40);
            if (t >= warmup && t < warmup + seconds && (b.begin - a.end > 40 || !full))
                ++mouthBreaks;
            if (b.begin - a.end > 40)
                continue;  // not neighbours in the recording
            // Which level: at most the last the microphone had been fed by then (its sound lost
            // while the server stood is not in the recording); without it, by the count.
            const std::size_t fed = mic.empty() ? a.begin / kHold + 2 * kLevels
                                                : static_cast<std::size_t>(std::max(0.0, mouthLine.TimeOf(a.begin) + micAheadMs / 1000.0) * kRate) / kHold + 2;
            const auto level = LevelOfPair(a.number, b.number, fed);
            if (!level)
                continue;
            const double edge = EdgeBetween(mouth.bytes, a, b);
            const auto whole = static_cast<std::size_t>(edge);
            mouthAt[*level + 1] = mouthLine.TimeOf(whole) + (edge - static_cast<double>(whole)) / kRate;
        }
    }
    // The latest level the mouth had started by time t.
    auto startedBy = [&](double t) -> std::optional<std::size_t> {
        std::optional<std::size_t> latest;
        for (auto it = mouthAt.begin(); it != mouthAt.end() && it->second <= t; ++it)
            latest = it->first;
        return latest;
    };

    // The ear in the window: its levels, which level of the sequence each is, and what came
    // between them.
    const std::size_t eBegin = earLine.IndexAt(warmup, ear.bytes.size());
    const std::size_t eEnd = std::min(earLine.IndexAt(warmup + seconds, ear.bytes.size()), ear.bytes.size());
    const std::vector<Level> levels = LevelsIn(ear.bytes, eBegin, eEnd);
    // How far the sink rendered ahead at time t: its configured latency as last asked, or where
    // the server reports none, the pieces the ear was handed.
    const double earPiece = PieceOf(ear, warmup, warmup + seconds);
    const double mouthPiece = send ? NAN : PieceOf(mouth, warmup, warmup + seconds);
    const bool reported = std::any_of(sinkLatencies.begin(), sinkLatencies.end(), [](const auto& l) { return l.second > 0; });
    auto renderedAhead = [&](double t) {
        if (!reported)
            return std::isnan(earPiece) ? 0.0 : earPiece;
        auto it = std::upper_bound(sinkLatencies.begin(), sinkLatencies.end(), t,
                                   [](double x, const std::pair<double, double>& l) { return x < l.first; });
        return it == sinkLatencies.begin() ? it->second : std::prev(it)->second;
    };
    auto earTime = [&](double index) {
        const auto whole = static_cast<std::size_t>(index);
        const double t = earLine.TimeOf(whole) + (index - static_cast<double>(whole)) / kRate;
        return t + renderedAhead(t);
    };
    struct Heard {
        std::size_t level;  // of the sequence
        double at;          // its starting edge, s since the origin
        double latencyMs;   // NAN where the mouth's edge is unknown
    };
    std::vector<Heard> heard;
    std::vector<Event> events;
    // When the sound of a level was spoken, s after the window's start (NAN: unknown).
    auto spoken = [&](std::size_t level) {
        const auto it = mouthAt.find(level);
        return it == mouthAt.end() ? NAN : it->second - warmup;
    };
    // The middle of what was spoken from level a to level b: where a gap or a drop between the
    // levels heard before and after it belongs (a pause's silence to the pause, not to the
    // moment before it).
    auto spokenAmid = [&](std::size_t a, std::size_t b) {
        const double x = spoken(a), y = spoken(b);
        return std::isnan(x) ? y : std::isnan(y) ? x : (x + y) / 2;
    };
    std::size_t gaps = 0, gapSamples = 0, drops = 0, dropSamples = 0, repeats = 0, repeatSamples = 0;
    std::optional<std::size_t> previous;  // the sequence level of the level before
    std::size_t heardOfPrevious = 0;       // samples of it heard so far (a gap may split it)
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const Level& cur = levels[i];
        const Level* before = i > 0 ? &levels[i - 1] : nullptr;
        // Which level: by the pair it begins (or, at the end, the pair it ends), among those the
        // mouth had started by the time it was heard.
        const auto latest = startedBy(earTime(static_cast<double>(cur.begin)) + 0.001);
        if (!latest)
            continue;
        std::optional<std::size_t> level;
        if (i + 1 < levels.size() && levels[i + 1].begin - cur.end <= 40)
            level = LevelOfPair(cur.number, levels[i + 1].number, *latest);
        if (!level && before != nullptr && cur.begin - before->end <= 40)
            if (const auto b = LevelOfPair(before->number, cur.number, *latest + 1))
                level = *b + 1;
        if (!level && previous && cur.number == NumberOf(*previous))
            level = *previous;  // the rest of one split by a gap
        if (!level)
            continue;
        // What came between it and the level before.
        if (before != nullptr && previous) {
            std::size_t silent = 0, other = 0;
            for (std::size_t k = before->end; k < cur.begin; ++k)
                ++(Silent(ear.bytes[k]) ? silent : other);
            if (silent + other > 40) {
                ++gaps;
                gapSamples += silent + other;
                events.push_back({earTime(static_cast<double>(before->end)) - warmup,
                                  static_cast<double>(silent + other) / 16.0, other > silent ? "gap (not silent)" : "gap",
                                  spokenAmid(*previous + 1, *level)});
            }
        }
        if (previous && *level == *previous) {
            heardOfPrevious += cur.end - cur.begin;
            continue;
        }
        if (previous) {
            if (*level < *previous) {
                ++repeats;
                repeatSamples += (*previous - *level) * kHold;
                events.push_back({earTime(static_cast<double>(cur.begin)) - warmup,
                                  static_cast<double>((*previous - *level) * kHold) / 16.0, "repeat", spoken(*level)});
            } else {
                // Levels missing, or part of the one before (beyond what smoothing and a rate
                // change of a per cent take from a level).
                std::size_t lost = (*level - *previous - 1) * kHold;
                if (heardOfPrevious + 40 < kHold)
                    lost += kHold - heardOfPrevious;
                if (lost > 0) {
                    ++drops;
                    dropSamples += lost;
                    events.push_back({earTime(static_cast<double>(cur.begin)) - warmup,
                                      static_cast<double>(lost) / 16.0, "drop", spokenAmid(*previous + 1, *level)});
                }
            }
        }
        // Its starting edge: from its neighbour before, or (after a gap) where it begins. The
        // window's first level began before the window: neither its start nor its length counts.
        const bool first = !previous;
        const bool neighbours = before != nullptr && cur.begin - before->end <= 40 && previous &&
                                *level == *previous + 1;
        const double edge = neighbours ? EdgeBetween(ear.bytes, *before, cur) : static_cast<double>(cur.begin) - 0.5;
        const auto mouthEdge = mouthAt.find(*level);
        heard.push_back({*level, earTime(edge),
                         mouthEdge != mouthAt.end() && !first ? 1000.0 * (earTime(edge) - mouthEdge->second) : NAN});
        previous = level;
        heardOfPrevious = first ? kHold : cur.end - cur.begin;
    }

    // Where a block's time goes, for each datagram in the window that holds an edge: from its
    // last sample at the mouth to the wire (capture and the sender's handling), along the wire,
    // and from the wire to its first sample at the ear (the receiver, the server, the sink).
    std::vector<double> toWire, along, fromWire;
    {
        std::map<std::size_t, double> heardAt;
        for (const Heard& h : heard)
            heardAt[h.level] = h.at;
        for (const Datagram& d : datagrams) {
            if (std::isnan(d.sent) || d.sent < warmup || d.sent >= warmup + seconds)
                continue;
            std::size_t j = 1;
            while (j < d.payload.size() && d.payload[j] == d.payload[j - 1])
                ++j;
            if (j == d.payload.size())
                continue;
            const auto a = NumberOfCode(d.payload[j - 1]), b = NumberOfCode(d.payload[j]);
            const auto latest = startedBy(d.sent);
            if (!a || !b || !latest)
                continue;
            const auto level = LevelOfPair(*a, *b, *latest);
            if (!level)
                continue;
            const auto mouthEdge = mouthAt.find(*level + 1);
            const auto earEdge = heardAt.find(*level + 1);
            if (mouthEdge == mouthAt.end() || earEdge == heardAt.end())
                continue;
            const double jSeconds = static_cast<double>(j) / kRate;
            toWire.push_back(1000.0 * (d.sent - (mouthEdge->second - jSeconds + 511.0 / kRate)));
            if (!std::isnan(d.delivered))
                along.push_back(1000.0 * (d.delivered - d.sent));
            fromWire.push_back(1000.0 * (earEdge->second - jSeconds - d.sent));
        }
        for (auto* v : {&toWire, &along, &fromWire})
            std::sort(v->begin(), v->end());
    }

    std::vector<double> latencies;
    std::ofstream series(out + ".series");
    std::size_t missed = 0;
    for (const Heard& h : heard) {
        if (std::isnan(h.latencyMs)) {
            ++missed;
            continue;
        }
        latencies.push_back(h.latencyMs);
        series << h.at - warmup << " " << h.latencyMs << " " << spoken(h.level) << "\n";
    }
    std::sort(latencies.begin(), latencies.end());

    // Each line is a moment of the run, noted as it is (the first of each name); after each
    // "back", how long until sound that the mouth had after it is heard.
    std::vector<double> recover;
    std::vector<std::pair<std::string, double>> marks;
    if (!eventsFile.empty()) {
        std::ifstream eventsIn(eventsFile);
        std::string what;
        double epoch = 0;
        while (eventsIn >> what >> epoch) {
            const double back = epoch - originEpoch;
            marks.emplace_back(what, back - warmup);
            if (what != "back")
                continue;
            double heardAt = NAN;
            for (const Heard& h : heard) {
                const auto mouthEdge = mouthAt.find(h.level);
                if (mouthEdge != mouthAt.end() && mouthEdge->second >= back) {
                    heardAt = h.at;
                    break;
                }
            }
            recover.push_back(1000.0 * (heardAt - back));
        }
    }

    std::ofstream result(out + ".result");
    result << "seconds=" << seconds << "\n";
    result << "events=" << latencies.size() << "\nmissed=" << missed << "\n";
    if (!latencies.empty()) {
        result << "min=" << latencies.front() << "\np50=" << Percentile(latencies, 0.50)
               << "\np99=" << Percentile(latencies, 0.99) << "\nmax=" << latencies.back() << "\n";
    }
    auto ms = [](std::size_t samples) { return static_cast<double>(samples) / 16.0; };
    result << "gaps=" << gaps << "\ngap_ms=" << ms(gapSamples) << "\n";
    result << "drops=" << drops << "\ndrop_ms=" << ms(dropSamples) << "\n";
    result << "repeats=" << repeats << "\nrepeat_ms=" << ms(repeatSamples) << "\n";
    result << "mouth_breaks=" << mouthBreaks << "\nmic_lost_ms=" << static_cast<double>(g_micLost.load()) / 16.0 << "\n";
    result << "heard_s=" << static_cast<double>(eEnd - eBegin) / kRate << "\n";
    // The sink's latency through the window (ms: the median, the least and the most reported),
    // and the pieces the ear and the mouth were handed in.
    {
        std::vector<double> window;
        for (const auto& [asked, latency] : sinkLatencies)
            if (asked >= warmup && asked < warmup + seconds)
                window.push_back(1000 * latency);
        std::sort(window.begin(), window.end());
        if (!reported)
            window.assign(1, 1000 * renderedAhead(warmup));
        if (!window.empty())
            result << "sink_latency_ms=" << window[window.size() / 2] << "\nsink_latency_min_ms=" << window.front()
                   << "\nsink_latency_max_ms=" << window.back() << "\n";
        result << "sink_latency_reported=" << (reported ? 1 : 0) << "\n";
        result << "ear_piece_ms=" << 1000 * earPiece << "\n";
        if (!send)
            result << "mouth_piece_ms=" << 1000 * mouthPiece << "\n";
    }
    if (wire) {
        result << "wire_blocks=" << toWire.size() << "\n";
        if (!toWire.empty())
            result << "wire_to_ms=" << Percentile(toWire, 0.5) << "\nwire_from_ms=" << Percentile(fromWire, 0.5) << "\n";
        if (!along.empty())
            result << "wire_along_ms=" << Percentile(along, 0.5) << "\n";
    }
    if (!recover.empty()) {
        result << "recover_ms=";
        for (std::size_t i = 0; i < recover.size(); ++i)
            result << (i > 0 ? "," : "") << recover[i];
        result << "\n";
    }
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const double cpu = after[i].seconds - before[i].seconds;
        result << "cpu_" << pids[i].first << "=" << cpu * 60.0 / seconds << "\n";
        result << "rss_" << pids[i].first << "=" << after[i].rssKb << "\n";
        // Threads that lived through the window, in the order they started; a name that comes
        // again is numbered.
        std::map<std::string, int> seen;
        for (const auto& [tid, thread] : threadsAfter[i]) {
            const auto start = threadsBefore[i].find(tid);
            if (start == threadsBefore[i].end())
                continue;
            std::string name = thread.first;
            for (char& c : name)
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
                    c = '-';
            if (const int n = ++seen[name]; n > 1) {
                name += '#';  // (not "#" + std::to_string(n): GCC 12 at -O3 warns on it wrongly)
                name += std::to_string(n);
            }
            result << "thread_" << pids[i].first << "_" << name << "="
                   << (thread.second - start->second.second) * 60.0 / seconds << "\n";
        }
    }
    std::vector<std::string> noted;
    for (const auto& [what, at] : marks) {
        if (std::find(noted.begin(), noted.end(), what) != noted.end())
            continue;
        noted.push_back(what);
        result << "mark_" << what << "=" << at << "\n";
    }
    // The capture's pieces before and after the first moment noted (a recorder that joins the
    // source makes them smaller).
    if (!send && !marks.empty()) {
        const double at = warmup + marks.front().second;
        result << "mouth_piece_before_ms=" << 1000 * PieceOf(mouth, warmup, at) << "\nmouth_piece_after_ms="
               << 1000 * PieceOf(mouth, at, warmup + seconds) << "\n";
    }
    // Each phase of the plan: what became of the sound spoken in it.
    for (std::size_t i = 0; i < phases.size(); ++i) {
        const Phase& p = phases[i];
        const double end = std::min(p.end, seconds);
        auto in = [&](double t) { return t >= p.start && t < end; };
        std::vector<double> phaseLatencies;
        for (const Heard& h : heard)
            if (!std::isnan(h.latencyMs) && in(spoken(h.level)))
                phaseLatencies.push_back(h.latencyMs);
        std::sort(phaseLatencies.begin(), phaseLatencies.end());
        std::size_t phaseGaps = 0, phaseDrops = 0;
        double gapMs = 0, dropMs = 0;
        for (const Event& e : events) {
            if (!in(e.mouth))
                continue;
            if (std::strncmp(e.kind, "gap", 3) == 0) {
                ++phaseGaps;
                gapMs += e.ms;
            } else if (std::strcmp(e.kind, "drop") == 0) {
                ++phaseDrops;
                dropMs += e.ms;
            }
        }
        const std::string key = "phase_" + std::to_string(i + 1);
        result << key << "=" << p.kind << " " << p.start << " " << end << "\n";
        result << key << "_events=" << phaseLatencies.size() << "\n";
        if (!phaseLatencies.empty())
            result << key << "_p50=" << Percentile(phaseLatencies, 0.5) << "\n" << key << "_p99=" << Percentile(phaseLatencies, 0.99)
                   << "\n" << key << "_max=" << phaseLatencies.back() << "\n";
        result << key << "_gaps=" << phaseGaps << "\n" << key << "_gap_ms=" << gapMs << "\n";
        result << key << "_drops=" << phaseDrops << "\n" << key << "_drop_ms=" << dropMs << "\n";
    }
    std::ofstream cdf(out + ".cdf");
    for (std::size_t i = 0; i < latencies.size(); ++i)
        cdf << latencies[i] << " " << static_cast<double>(i + 1) / static_cast<double>(latencies.size()) << "\n";
    std::ofstream lines(out + ".lines");
    for (std::size_t i = 0; i < std::max(mouthLine.Offsets().size(), earLine.Offsets().size()); ++i) {
        auto at = [i](const Line& l) { return i < l.Offsets().size() ? 1000.0 * l.Offsets()[i] : NAN; };
        lines << i << " " << at(mouthLine) << " " << at(earLine) << "\n";
    }
    // The sender's own lateness in the window: a block it sent late is late at the receiver too.
    std::size_t sentLate = 0;
    double sentLateMs = 0.0;
    for (const auto& [due, lateMs] : g_sentLate) {
        if (due < warmup || due >= warmup + seconds)
            continue;
        ++sentLate;
        sentLateMs = std::max(sentLateMs, lateMs);
        events.push_back({due - warmup, lateMs, "sent-late", due - warmup});
    }
    if (send)
        result << "sent_late=" << sentLate << "\nsent_late_max_ms=" << sentLateMs << "\n";
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    std::ofstream list(out + ".events");
    for (std::size_t i = 0; i < events.size() && i < 200; ++i)
        list << events[i].at << " " << events[i].ms << " " << events[i].kind << "\n";
    return 0;
}
