// link_probe: measures one audio link on its own audio server (PULSE_SERVER).
//
// The microphone: the probe feeds an endless noise sequence into the server's pipe source
// ("txsrc", --mic FIFO) in real time, as a microphone hands over its sound only as it is spoken:
// PulseAudio's pipe source delivers what comes when it comes; PipeWire's takes it on its own
// clock, so the probe keeps it fed --mic-ahead-ms ahead (it still delivers each piece in its
// time). It records two places of the same server with identical streams: the sender's source
// (the mouth) and the receiver's sink ("rxsink.monitor", the ear). Every stretch of 8 samples of
// the sequence is unique, so each sample heard at the ear is found in the mouth recording by its
// content; the links under test and the null sinks carry µ-law byte for byte (0x7F comes back
// as 0xFF).
//
// Or the sender: with --send-ppm the probe itself sends the sequence to 127.0.0.1:26002 in
// datagrams of 512 bytes, one every 32 ms of a clock that runs that many ppm fast (negative:
// slow), as a sender whose sound card drifts; --burst-at T holds the stream back for a second T s
// into the window and then sends the last three blocks at once, as a sender held up does. The
// mouth is then the sequence as sent, each block's last sample at its send.
//
// Time: each recording's samples are put on the monotonic clock by the earliest that reads
// returned, relative to the samples' count (a read can return late, never early). The two
// recorders' own buffering is the same and cancels.
//
// What it writes:
//   PREFIX.result   key=value lines: latency percentiles, gaps and drops, CPU and memory
//   PREFIX.cdf      sorted latencies (ms) and their cumulative fraction, for the plot
//   PREFIX.events   the first gaps and drops: ear time (s) and length (ms)
//   PREFIX.series   each latency event: ear time (s), latency (ms), ear minus mouth position
//   PREFIX.lines    each second of each recording: the offset of its clock line (ms)
//
// usage: link_probe --seconds S --warmup W --out PREFIX [--read-ms MS] [--pids FILE]
//                   [--mic FIFO [--mic-ahead-ms MS]] [--send-ppm PPM [--burst-at T]]
//                   [--events FILE]
//   --events    a file of "back EPOCH_SECONDS" lines, read at the end: the times a held server
//               or sink went on again; for each, how long until sound captured after it is heard
//               (recover_ms)
//   --pids      a file of NAME=PID lines, the link's processes, read when the window starts (the
//               probe runs first, so that the link starts on sinks already set up as they stay)
//   --read-ms   the recorders' fragment (default 8 ms): the resolution of the measurement, and
//               the longest period both sinks render in
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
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
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRate = 16000.0;
std::size_t g_readBytes = 128;             // 8 ms per read of each recorder (--read-ms)
constexpr std::size_t kEventSpacing = 977; // samples between latency events: ~61 ms, prime, so
                                           // the events fall at every phase of a 512-sample block
constexpr std::uint8_t kSilence = 0xFF;

double Seconds(Clock::time_point t, Clock::time_point origin)
{
    return std::chrono::duration<double>(t - origin).count();
}

std::uint8_t Norm(std::uint8_t b) { return b == 0x7F ? kSilence : b; }

// The noise sequence: µ-law codes, never 0x7F nor 0xFF.
class Noise {
public:
    std::uint8_t Next()
    {
        for (;;) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            const auto b = static_cast<std::uint8_t>(state_ >> 24);
            if (b != 0x7F && b != kSilence)
                return b;
        }
    }

private:
    std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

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
};

void Record(const char* source, Clock::time_point origin, const std::atomic<bool>& stop,
            Recording& out)
{
    pa_buffer_attr attr{};
    attr.maxlength = 32000;  // 2 s before the server would drop any
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(g_readBytes);
    pa_simple* s = Open(PA_STREAM_RECORD, source, attr);
    std::vector<std::uint8_t> chunk(g_readBytes);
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

// The 16-bit sample of a G.711 µ-law code word (what the pipe source is fed).
std::int16_t FromMuLaw(std::uint8_t code)
{
    const int u = ~code & 0xFF;
    const int magnitude = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return static_cast<std::int16_t>((u & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84);
}

// Feeds the pipe source in real time, 2 ms at a time, `aheadMs` ahead. The writes do not wait:
// where the source does not take its sound (a stopped server), it is lost, as a microphone's is.
void FeedMic(const std::string& fifo, double aheadMs, Clock::time_point origin, const std::atomic<bool>& stop)
{
    int fd = -1;
    while (!stop.load() && (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Noise noise;
    constexpr std::size_t kPiece = 32;  // samples: 2 ms
    std::int16_t piece[kPiece];
    const auto start = origin - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(aheadMs));
    for (std::size_t k = 0; !stop.load(); ++k) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(2000 * k));
        for (auto& v : piece)
            v = FromMuLaw(noise.Next());
        if (write(fd, piece, sizeof piece) < 0 && errno != EAGAIN)
            break;
    }
    if (fd >= 0)
        close(fd);
}

// Sends the sequence to the receiver, a block every 32 ms of a clock `ppm` fast; the mouth is
// what was sent, each block's end at its send. Held up at `burstAt` s for a second, it then
// sends the last three blocks at once.
void SendBlocks(double ppm, double burstAt, Clock::time_point origin, const std::atomic<bool>& stop,
                Recording& mouth)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(26002);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Noise noise;
    const double interval = 0.032 / (1.0 + ppm * 1e-6);
    std::vector<std::vector<std::uint8_t>> held;
    for (std::size_t k = 0; !stop.load(); ++k) {
        const double due = static_cast<double>(k) * interval;
        std::this_thread::sleep_until(origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(due)));
        std::vector<std::uint8_t> block(512);
        for (auto& b : block)
            b = noise.Next();
        mouth.bytes.insert(mouth.bytes.end(), block.begin(), block.end());
        mouth.reads.emplace_back(mouth.bytes.size(), due);
        const bool holding = burstAt > 0 && due >= burstAt && due < burstAt + 1.0;
        if (holding) {
            held.push_back(std::move(block));
            continue;
        }
        for (std::size_t h = held.size() > 3 ? held.size() - 3 : 0; h < held.size(); ++h)
            sendto(s, held[h].data(), held[h].size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        held.clear();
        sendto(s, block.data(), block.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    close(s);
}

// The clock line of a recording: sample k was there by time TimeOf(k). The offset of the line is
// the earliest over reads within a few seconds of k, so a server that drops or stalls shifts it
// only locally.
class Line {
public:
    explicit Line(const Recording& r)
    {
        for (const auto& [count, t] : r.reads) {
            const std::size_t bucket = count / 16000;
            if (bucket >= offsets_.size())
                offsets_.resize(bucket + 1, 1e9);
            offsets_[bucket] = std::min(offsets_[bucket], t - static_cast<double>(count) / kRate);
        }
    }
    const std::vector<double>& Offsets() const { return offsets_; }
    double TimeOf(std::size_t k) const
    {
        const long b = static_cast<long>(k / 16000);
        double best = 1e9;
        for (long i = std::max(0L, b - 5); i <= b + 5 && i < static_cast<long>(offsets_.size()); ++i)
            best = std::min(best, offsets_[static_cast<std::size_t>(i)]);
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
    std::vector<double> offsets_;
};

std::uint64_t KeyAt(const std::vector<std::uint8_t>& v, std::size_t i)
{
    std::uint64_t key = 0;
    for (std::size_t j = 0; j < 8; ++j)
        key = (key << 8) | Norm(v[i + j]);
    return key;
}

bool HasSilence(const std::vector<std::uint8_t>& v, std::size_t i, std::size_t n)
{
    for (std::size_t j = i; j < i + n; ++j)
        if (Norm(v[j]) == kSilence)
            return true;
    return false;
}

// Where stretches of the mouth recording are: every 8th position, by its 8 bytes.
class MouthIndex {
public:
    explicit MouthIndex(const std::vector<std::uint8_t>& mouth) : mouth_(mouth)
    {
        for (std::size_t i = 0; i + 8 <= mouth.size(); i += 8)
            if (!HasSilence(mouth, i, 8))
                keys_.emplace_back(KeyAt(mouth, i), i);
        std::sort(keys_.begin(), keys_.end());
    }
    // The mouth position of ear[e], when the 24 samples from there are found in the mouth.
    std::optional<std::size_t> Find(const std::vector<std::uint8_t>& ear, std::size_t e) const
    {
        constexpr std::size_t kCheck = 24;
        if (e + kCheck > ear.size() || HasSilence(ear, e, kCheck))
            return std::nullopt;
        for (std::size_t d = 0; d < 8; ++d) {
            const std::uint64_t key = KeyAt(ear, e + d);
            auto it = std::lower_bound(keys_.begin(), keys_.end(), std::make_pair(key, std::size_t{0}));
            for (; it != keys_.end() && it->first == key; ++it) {
                if (it->second < d)
                    continue;
                const std::size_t m = it->second - d;
                if (m + kCheck > mouth_.size())
                    continue;
                bool same = true;
                for (std::size_t j = 0; j < kCheck && same; ++j)
                    same = Norm(ear[e + j]) == Norm(mouth_[m + j]);
                if (same)
                    return m;
            }
        }
        return std::nullopt;
    }

private:
    const std::vector<std::uint8_t>& mouth_;
    std::vector<std::pair<std::uint64_t, std::size_t>> keys_;
};

struct Run {
    std::size_t e, m, n;  // ear start, mouth start, length
};

struct Event {
    double at;     // ear time, s after the window start
    double ms;     // length
    const char* kind;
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
    std::string pidFile, mic, eventsFile;
    double micAheadMs = 0, sendPpm = 0, burstAt = 0;
    bool send = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--seconds")
            seconds = std::stod(v);
        else if (a == "--warmup")
            warmup = std::stod(v);
        else if (a == "--read-ms")
            g_readBytes = 16 * static_cast<std::size_t>(std::stoi(v));
        else if (a == "--out")
            out = v;
        else if (a == "--pids")
            pidFile = v;
        else if (a == "--mic")
            mic = v;
        else if (a == "--mic-ahead-ms")
            micAheadMs = std::stod(v);
        else if (a == "--send-ppm") {
            send = true;
            sendPpm = std::stod(v);
        } else if (a == "--burst-at")
            burstAt = std::stod(v);
        else if (a == "--events")
            eventsFile = v;
        else {
            std::fprintf(stderr, "usage: link_probe --seconds S --warmup W --out PREFIX [--read-ms MS] [--pids FILE] "
                                 "[--mic FIFO [--mic-ahead-ms MS]] [--send-ppm PPM [--burst-at T]] [--events FILE]\n");
            return 2;
        }
    }

    const auto origin = Clock::now();
    // The epoch time of the origin, for the events' times.
    const double originEpoch = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The recorders stop first: the pipe source has nothing to give once it is no longer fed.
    std::atomic<bool> stop{false}, stopFeeding{false};
    Recording mouth, ear;
    std::thread mouthThread, earThread, player;
    try {
        if (send)
            player = std::thread([&] { SendBlocks(sendPpm, warmup + burstAt, origin, stopFeeding, mouth); });
        else
            mouthThread = std::thread([&] { Record("txsrc", origin, stop, mouth); });
        earThread = std::thread([&] { Record("rxsink.monitor", origin, stop, ear); });
        if (!send && !mic.empty())
            player = std::thread([&] { FeedMic(mic, micAheadMs, origin, stopFeeding); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "link_probe: %s\n", e.what());
        return 1;
    }

    // CPU and memory of the link's processes over the measured window.
    std::this_thread::sleep_until(origin + std::chrono::duration<double>(warmup));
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
    std::this_thread::sleep_until(origin + std::chrono::duration<double>(warmup + seconds));
    for (const auto& p : pids) {
        after.push_back(ReadCpu(p.second));
        threadsAfter.push_back(ReadThreads(p.second));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    if (mouthThread.joinable())
        mouthThread.join();
    earThread.join();
    stopFeeding = true;
    if (player.joinable())
        player.join();

    // The ear's samples in the window, walked as runs of the mouth's sequence.
    const Line mouthLine(mouth), earLine(ear);
    const MouthIndex index(mouth.bytes);
    const std::size_t eBegin = earLine.IndexAt(warmup, ear.bytes.size());
    const std::size_t eEnd = std::min(earLine.IndexAt(warmup + seconds, ear.bytes.size()), ear.bytes.size());
    std::vector<Run> runs;
    std::vector<Event> events;
    std::size_t gaps = 0, gapSamples = 0, drops = 0, dropSamples = 0, repeats = 0, repeatSamples = 0;
    std::size_t pending = 0, pendingSilence = 0;
    std::size_t mNext = 0;
    auto endGap = [&](std::size_t e) {
        if (pending == 0)
            return;
        ++gaps;
        gapSamples += pending;
        events.push_back({earLine.TimeOf(e - pending) - warmup, pending / 16.0,
                          pendingSilence == pending ? "gap" : "gap (not silent)"});
        pending = pendingSilence = 0;
    };
    for (std::size_t e = eBegin; e < eEnd;) {
        const auto m = index.Find(ear.bytes, e);
        if (!m) {
            ++pending;
            pendingSilence += Norm(ear.bytes[e]) == kSilence ? 1 : 0;
            ++e;
            continue;
        }
        if (!runs.empty()) {
            if (*m > mNext) {
                ++drops;
                dropSamples += *m - mNext;
                events.push_back({earLine.TimeOf(e) - warmup, (*m - mNext) / 16.0, "drop"});
            } else if (*m < mNext) {
                ++repeats;
                repeatSamples += mNext - *m;
                events.push_back({earLine.TimeOf(e) - warmup, (mNext - *m) / 16.0, "repeat"});
            }
        }
        endGap(e);
        std::size_t n = 0;
        while (e + n < eEnd && *m + n < mouth.bytes.size() &&
               Norm(ear.bytes[e + n]) == Norm(mouth.bytes[*m + n]))
            ++n;
        runs.push_back({e, *m, n});
        e += n;
        mNext = *m + n;
    }
    endGap(eEnd);

    // Silence at the mouth in the window's stretch: the player ran dry (the probe's fault).
    std::size_t sourceSilence = 0;
    if (!runs.empty())
        for (std::size_t m = runs.front().m; m < mNext; ++m)
            sourceSilence += Norm(mouth.bytes[m]) == kSilence ? 1 : 0;

    // Latency events: every kEventSpacing-th ear sample of the window.
    std::vector<double> latencies;
    std::ofstream series(out + ".series");
    std::size_t missed = 0;
    for (std::size_t e = eBegin; e < eEnd; e += kEventSpacing) {
        auto it = std::upper_bound(runs.begin(), runs.end(), e,
                                   [](std::size_t x, const Run& r) { return x < r.e; });
        if (it == runs.begin() || e >= std::prev(it)->e + std::prev(it)->n) {
            ++missed;
            continue;
        }
        const Run& r = *std::prev(it);
        const std::size_t m = r.m + (e - r.e);
        latencies.push_back(1000.0 * (earLine.TimeOf(e) - mouthLine.TimeOf(m)));
        series << earLine.TimeOf(e) - warmup << " " << latencies.back() << " "
               << static_cast<long>(e) - static_cast<long>(m) << "\n";
    }
    std::sort(latencies.begin(), latencies.end());

    // After each event, how long until sound that the mouth had after it is heard.
    std::vector<double> recover;
    if (!eventsFile.empty()) {
        std::ifstream events(eventsFile);
        std::string what;
        double epoch = 0;
        while (events >> what >> epoch) {
            const double back = epoch - originEpoch;
            const std::size_t mBack = mouthLine.IndexAt(back, mouth.bytes.size());
            double heardAt = NAN;
            for (const Run& r : runs) {
                if (r.m + r.n <= mBack)
                    continue;
                const std::size_t e = r.e + (mBack > r.m ? mBack - r.m : 0);
                const double t = earLine.TimeOf(e);
                if (t >= back) {
                    heardAt = t;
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
    result << "gaps=" << gaps << "\ngap_ms=" << gapSamples / 16.0 << "\n";
    result << "drops=" << drops << "\ndrop_ms=" << dropSamples / 16.0 << "\n";
    result << "repeats=" << repeats << "\nrepeat_ms=" << repeatSamples / 16.0 << "\n";
    result << "source_silence_ms=" << sourceSilence / 16.0 << "\n";
    result << "heard_s=" << static_cast<double>(eEnd - eBegin) / kRate << "\n";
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
    std::ofstream cdf(out + ".cdf");
    for (std::size_t i = 0; i < latencies.size(); ++i)
        cdf << latencies[i] << " " << static_cast<double>(i + 1) / static_cast<double>(latencies.size()) << "\n";
    std::ofstream lines(out + ".lines");
    for (std::size_t i = 0; i < std::max(mouthLine.Offsets().size(), earLine.Offsets().size()); ++i) {
        auto at = [i](const Line& l) { return i < l.Offsets().size() ? 1000.0 * l.Offsets()[i] : NAN; };
        lines << i << " " << at(mouthLine) << " " << at(earLine) << "\n";
    }
    std::ofstream list(out + ".events");
    for (std::size_t i = 0; i < events.size() && i < 200; ++i)
        list << events[i].at << " " << events[i].ms << " " << events[i].kind << "\n";
    return 0;
}
