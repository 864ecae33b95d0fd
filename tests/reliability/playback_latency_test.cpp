// orvel_rx, the real program in a child process, holds its latency: fed by a sender whose clock
// runs fast or slow, and played through a server that is stopped and continued, or whose sink is
// suspended and resumed.
//
// Each datagram is one level held for the whole block (a µ-law code word 512 times, the k-th
// block's code Code(k)): a rate change, which the receiver makes to hold its latency, leaves such
// a level as it is and only smooths its edges, so every block is found again at the sink's
// monitor by its code, in order, with the time it was heard.
#include "process.h"
#include "pulse_server.h"
#include "reliability_support.h"
#include "udp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace reliability;

constexpr std::uint16_t kPort = 26002;
constexpr std::size_t kCodes = 160;      // codes 0x10-0x5F and 0x90-0xDF: loud, none of them silence
constexpr std::size_t kStride = 37;      // block k gets code number k * 37 mod 160 ...
constexpr std::size_t kInverse = 13;     // ... so code number c belongs to blocks c * 13 mod 160
constexpr std::size_t kLeast = 200;      // a level held this long is a block (edges smoothed)

std::uint8_t CodeNumbered(std::size_t c)
{
    return static_cast<std::uint8_t>(c < 80 ? 0x10 + c : 0x90 + (c - 80));
}

std::uint8_t Code(std::size_t k) { return CodeNumbered(k * kStride % kCodes); }

std::optional<std::size_t> NumberOf(std::uint8_t code)
{
    if (code >= 0x10 && code < 0x60)
        return code - 0x10;
    if (code >= 0x90 && code < 0xE0)
        return code - 0x90 + 80;
    return std::nullopt;
}

bool Silent(std::uint8_t b) { return b == 0xFF || b == 0x7F || b == 0x00; }

// Watches the machine's scheduling from a thread of its own that sleeps 2 ms at a time: when it
// wakes up more than 15 ms late, the machine held it up, and may have held up the programs under
// test as much (a block read late, or several read at once). It also reads how long each thread
// of the watched processes (the audio server's, the receiver) waited to run: a thread that could
// run but waited, within 10 ms, longer than the sink's period of 4 ms was held up by the machine
// too (an audio server held up for a period plays a gap whatever its clients do).
class HiccupWatch {
public:
    explicit HiccupWatch(std::vector<pid_t> watched = {})
        : watched_(std::move(watched)), thread_([this] { Run(); })
    {
    }
    ~HiccupWatch()
    {
        stop_ = true;
        thread_.join();
    }
    HiccupWatch(const HiccupWatch&) = delete;
    HiccupWatch& operator=(const HiccupWatch&) = delete;

    void Note(Clock::time_point t)
    {
        std::lock_guard lock(mutex_);
        hiccups_.push_back(t);
    }
    // Whether t is from `before` before a hiccup to `after` after it.
    bool Near(Clock::time_point t, Clock::duration before, Clock::duration after) const
    {
        std::lock_guard lock(mutex_);
        return std::any_of(hiccups_.begin(), hiccups_.end(),
                           [&](Clock::time_point h) { return t >= h - before && t <= h + after; });
    }
    std::size_t Count() const
    {
        std::lock_guard lock(mutex_);
        return hiccups_.size();
    }

private:
    void Run()
    {
        auto looked = Clock::now();
        while (!stop_) {
            const auto due = Clock::now() + 2ms;
            std::this_thread::sleep_until(due);
            const auto now = Clock::now();
            if (now > due + 15ms)
                Note(due);
            if (now - looked >= 10ms) {
                looked = now;
                if (HeldUp())
                    Note(now);
            }
        }
    }

    // Whether a thread of a watched process waited more than 4 ms to run since the last look:
    // the second figure of /proc/PID/task/TID/schedstat is its time waiting to run, in ns.
    bool HeldUp()
    {
        bool held = false;
        for (const pid_t pid : watched_) {
            std::error_code error;
            for (const auto& task : std::filesystem::directory_iterator(
                     "/proc/" + std::to_string(pid) + "/task", error)) {
                std::ifstream stat(task.path() / "schedstat");
                unsigned long long ran = 0, waited = 0;
                if (!(stat >> ran >> waited))
                    continue;
                const std::string tid = task.path().filename();
                const auto last = waited_.find(tid);
                if (last != waited_.end() && waited > last->second + 4'000'000ULL)
                    held = true;
                waited_[tid] = waited;
            }
        }
        return held;
    }

    const std::vector<pid_t> watched_;
    std::map<std::string, unsigned long long> waited_;  // by thread, of the watch thread only
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> hiccups_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends block after block on a thread of its own, one every 32 ms of a clock that runs `ppm`
// fast (negative: slow), and remembers when it sent which. A block the thread wakes up for more
// than a few ms late (a loaded machine) is skipped, as if lost, rather than sent late with the
// next: that burst would be another test.
class LevelSender {
public:
    explicit LevelSender(double ppm, HiccupWatch* watch = nullptr)
        : interval_(std::chrono::duration<double, std::micro>(32000.0 / (1.0 + ppm * 1e-6))), watch_(watch)
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~LevelSender()
    {
        stop_ = true;
        thread_.join();
    }
    LevelSender(const LevelSender&) = delete;
    LevelSender& operator=(const LevelSender&) = delete;

    std::size_t Sent() const
    {
        std::lock_guard lock(mutex_);
        return sentAt_.size();
    }
    Clock::time_point SentAt(std::size_t k) const
    {
        std::lock_guard lock(mutex_);
        return sentAt_.at(k);
    }
    bool Skipped(std::size_t k) const
    {
        std::lock_guard lock(mutex_);
        return skipped_.at(k);
    }
    // The first block sent at or after t.
    std::size_t FirstSentFrom(Clock::time_point t) const
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::lower_bound(sentAt_.begin(), sentAt_.end(), t) - sentAt_.begin());
    }
    // The last block with code number `kmod` (of the blocks' numbers mod kCodes) sent by t.
    std::optional<std::size_t> LastSentBy(std::size_t kmod, Clock::time_point t) const
    {
        std::lock_guard lock(mutex_);
        const auto sent = static_cast<std::size_t>(std::upper_bound(sentAt_.begin(), sentAt_.end(), t) - sentAt_.begin());
        if (sent == 0 || sent - 1 < kmod)
            return std::nullopt;
        return sent - 1 - (sent - 1 - kmod) % kCodes;
    }

private:
    void Run()
    {
        UdpSender sender;
        const auto start = Clock::now();
        for (std::size_t k = 0; !stop_; ++k) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(interval_ * static_cast<double>(k));
            std::this_thread::sleep_until(due);
            const bool late = Clock::now() > due + 8ms;
            if (!late)
                sender.SendTo("127.0.0.1", kPort, Bytes(kBlock, Code(k)));
            else if (watch_ != nullptr)
                watch_->Note(due);
            std::lock_guard lock(mutex_);
            sentAt_.push_back(late ? due : Clock::now());
            skipped_.push_back(late);
        }
    }

    const std::chrono::duration<double, std::micro> interval_;
    HiccupWatch* watch_;
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> sentAt_;
    std::vector<bool> skipped_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct HeardBlock {
    std::size_t k;      // which block
    std::size_t at;     // where its level starts in the monitor's recording
    Clock::time_point heardBy;
    double latencyMs;   // from its send to its level heard
    bool afterGap;      // silence, or other sound, came between it and the block before
};

// The blocks heard in the monitor's recording from index `from` on, in order. A block is known by
// its code, which repeats every kCodes blocks (5 s): it is the last block with that code that was
// sent by the time it was heard.
std::vector<HeardBlock> BlocksHeard(const MonitorRecorder& monitor, const LevelSender& sender,
                                    std::size_t from)
{
    const Bytes all = monitor.Recording();
    const std::size_t start = monitor.Start();
    std::vector<HeardBlock> heard;
    std::size_t i = std::max(from, start) - start;
    std::size_t lastEnd = i;
    while (i < all.size()) {
        std::size_t j = i;
        while (j < all.size() && all[j] == all[i])
            ++j;
        const auto number = NumberOf(all[i]);
        if (number && j - i >= kLeast) {
            const Clock::time_point heardBy = monitor.HeardBy(start + i);
            // (The monitor's time can be a hair early: a block never waits less than 0.)
            if (const auto k = sender.LastSentBy(*number * kInverse % kCodes, heardBy + 10ms)) {
                // Between this level and the one before: only the smoothed edge.
                std::size_t silentRun = 0, longest = 0;
                for (std::size_t s = lastEnd; s < i; ++s) {
                    silentRun = Silent(all[s]) ? silentRun + 1 : 0;
                    longest = std::max(longest, silentRun);
                }
                const bool gap = !heard.empty() && (longest >= 32 || i - lastEnd > 160);
                const double latency =
                    std::chrono::duration<double, std::milli>(heardBy - sender.SentAt(*k)).count();
                heard.push_back({*k, start + i, heardBy, latency, gap});
            }
            lastEnd = j;
        }
        i = j;
    }
    return heard;
}

struct Summary {
    // gaps: the moments with gaps; gaps heard within kGapMoment of a moment's first are of that
    // moment (a server held up for a moment can play two or three short ones).
    std::size_t blocks = 0, dropped = 0, gaps = 0, skipped = 0, excused = 0;
    double minMs = 1e9, maxMs = -1e9;
    // The latency's spread (5th to 95th percentile) over the window but for the 10 s after a
    // hiccup of the machine (a burst takes that to drain); 0 where less than 5 s are left.
    double spreadMs = 0;
    std::string events;  // the first drops and gaps, for the failure message
};

constexpr auto kGapMoment = 500ms;

// Over the blocks heard from `from` (an index of the recording) on. Blocks that the sender skipped
// are neither drops nor the cause of a gap; drops and gaps right at a hiccup of the machine are
// excused.
Summary Summarize(const std::vector<HeardBlock>& heard, const LevelSender& sender,
                  const HiccupWatch& watch, std::size_t from)
{
    Summary s;
    const HeardBlock* before = nullptr;
    std::optional<Clock::time_point> momentAt;  // the first gap of the last moment with gaps
    std::vector<const HeardBlock*> window;
    for (const HeardBlock& b : heard) {
        if (b.at < from) {
            before = &b;
            continue;
        }
        ++s.blocks;
        window.push_back(&b);
        if (before != nullptr) {
            std::size_t missing = 0, skipped = 0;
            for (std::size_t k = before->k + 1; k < b.k; ++k)
                ++(sender.Skipped(k) ? skipped : missing);
            s.skipped += skipped;
            const bool gap = b.afterGap && skipped == 0;
            if ((missing > 0 || gap) && watch.Near(b.heardBy, 2s, 500ms)) {
                ++s.excused;
            } else {
                s.dropped += missing;
                if (gap && (!momentAt || b.heardBy - *momentAt > kGapMoment)) {
                    ++s.gaps;
                    momentAt = b.heardBy;
                }
                if ((missing > 0 || gap || b.k <= before->k) && s.events.size() < 600)
                    s.events += " [block " + std::to_string(b.k) + " after " + std::to_string(before->k) +
                                (gap ? ", after a gap" : "") + ", latency " +
                                std::to_string(static_cast<int>(b.latencyMs)) + " ms]";
            }
        }
        s.minMs = std::min(s.minMs, b.latencyMs);
        s.maxMs = std::max(s.maxMs, b.latencyMs);
        before = &b;
    }
    std::vector<double> steady;
    for (const HeardBlock* b : window)
        if (!watch.Near(b->heardBy, 500ms, 10s))  // from just before a hiccup to 10 s after it
            steady.push_back(b->latencyMs);
    if (steady.size() >= 150) {
        std::sort(steady.begin(), steady.end());
        s.spreadMs = steady[steady.size() * 95 / 100] - steady[steady.size() * 5 / 100];
    }
    return s;
}

// Waits until the monitor has recorded `time` more of sound than now.
void RecordFor(const MonitorRecorder& monitor, std::chrono::milliseconds time)
{
    const std::size_t until = monitor.Size() + static_cast<std::size_t>(time.count()) * kBytesPerMs;
    const auto deadline = Clock::now() + 3 * time + 10s;
    while (monitor.Size() < until && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
}

class PlaybackLatency : public ::testing::Test {
protected:
    void SetUp() override
    {
        receiver_ = StartReceiver();
        ASSERT_NE(receiver_, nullptr);
    }
    void TearDown() override { StopReceiver(receiver_); }

    // The audio server's processes and the receiver, for a HiccupWatch.
    std::vector<pid_t> WatchedProcesses() const
    {
        std::vector<pid_t> pids{receiver_->Pid()};
        for (const char* name : {"pulseaudio", "pipewire", "pipewire-pulse"})
            if (const pid_t pid = server_.ProcessId(name); pid > 0)
                pids.push_back(pid);
        return pids;
    }

    PulseServer server_;
    std::unique_ptr<Process> receiver_;
};

struct Drift {
    const char* name;
    double ppm;
};

class DriftingSender : public PlaybackLatency, public ::testing::WithParamInterface<Drift> {};

// 2500 ppm is 2.5 ms a second. Unsteered, a fast sender's blocks wait 2.5 ms longer every second,
// until all three are queued (some 20 s in) and one is dropped every 13 s; a slow one runs the
// receiver dry every second or so. The steering has 20 s to take the drift out: on a busy machine
// the level's reading on PipeWire can make the first drain look like a queue that its writer
// refills, and the drift is then measured only some 15 s in.
TEST_P(DriftingSender, IsHeldWithoutDropsOrGapsAfterTheStart)
{
    MonitorRecorder monitor;
    RecordFor(monitor, 500ms);  // the sink settles at the latencies its streams ask for
    HiccupWatch watch(WatchedProcesses());
    std::size_t settledFrom = 0;
    {
        LevelSender sender(GetParam().ppm, &watch);
        RecordFor(monitor, 20s);  // the start, and the steering's first corrections
        settledFrom = monitor.Size();
        RecordFor(monitor, 14s);
        const std::vector<HeardBlock> heard = BlocksHeard(monitor, sender, 0);
        const Summary s = Summarize(heard, sender, watch, settledFrom);
        std::printf("%s: %zu blocks heard in 14 s after the first 20 (%zu skipped by the sender, %zu "
                    "hiccups of the machine, %zu drops or gaps at them); %zu dropped, gaps at %zu moments; "
                    "latency %.1f to %.1f ms, %.1f ms from the 5th to the 95th percentile\n",
                    GetParam().name, s.blocks, s.skipped, watch.Count(), s.excused, s.dropped, s.gaps,
                    s.minMs, s.maxMs, s.spreadMs);
        EXPECT_GT(s.blocks, 380u) << "the stream was not heard";
        EXPECT_EQ(s.dropped, 0u) << "blocks were dropped: the queue filled up;" << s.events;
        // A block held up a few ms past the cushion, by a loaded machine, is a gap.
        EXPECT_LE(s.gaps, 2u) << "the receiver ran dry:" << s.events;
        EXPECT_LT(s.spreadMs, 15.0) << "the latency was not held";
    }
    ASSERT_TRUE(receiver_->Running()) << receiver_->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Each, DriftingSender,
                         ::testing::Values(Drift{"2500 ppm fast", 2500}, Drift{"2500 ppm slow", -2500}),
                         [](const auto& info) { return info.param.ppm > 0 ? "Fast" : "Slow"; });

// While the server holds the stream (stopped, or its sink suspended), what is sent is not piled up
// to be played late; after it goes on, the sound comes back soon.
struct Hold {
    Clock::time_point from;     // when the server stopped playing
    std::size_t recordedFrom;   // the monitor's size then
    Clock::time_point back;     // when it went on
    // Blocks sent until this long after `from` may have been handed to the server before its
    // silence showed (a stopped server is noticed only when what it was given is overdue). Woken,
    // it may play them before it reads that they are to go: that is the server's, not the device's.
    std::chrono::milliseconds handed{0};
};

void ExpectBackPromptly(const MonitorRecorder& monitor, const LevelSender& sender, const Hold& hold,
                        const std::string& what)
{
    SCOPED_TRACE(what);
    const std::size_t freshFrom = sender.FirstSentFrom(hold.back);
    std::vector<HeardBlock> heard;
    auto freshHeard = [&] {
        return std::find_if(heard.begin(), heard.end(), [&](const HeardBlock& b) { return b.k >= freshFrom; });
    };
    const auto deadline = Clock::now() + 10s;
    do {
        std::this_thread::sleep_for(50ms);
        heard = BlocksHeard(monitor, sender, hold.recordedFrom);
    } while (freshHeard() == heard.end() && Clock::now() < deadline);
    ASSERT_NE(freshHeard(), heard.end()) << "no sound sent after the server went on was heard within 10 s";
    RecordFor(monitor, 2s);
    heard = BlocksHeard(monitor, sender, hold.recordedFrom);
    const double backMs =
        std::chrono::duration<double, std::milli>(monitor.HeardBy(freshHeard()->at) - hold.back).count();
    // Heard after it went on but sent long before: what the server held while it stood, played
    // late (the device discards that). A server that goes on playing the stream, as PipeWire does
    // while its sink is suspended, plays its blocks in their time.
    const std::size_t refusedFrom = sender.FirstSentFrom(hold.from + hold.handed);
    std::size_t stale = 0;
    std::string staleBlocks;
    std::vector<double> after;  // the latency of each block heard a second after it went on
    for (const HeardBlock& b : heard) {
        if (b.k >= refusedFrom && b.k < freshFrom && b.heardBy > hold.back && b.latencyMs > 150) {
            ++stale;
            const double sentMs = std::chrono::duration<double, std::milli>(sender.SentAt(b.k) - hold.from).count();
            staleBlocks += "\n  block " + std::to_string(b.k) + ", sent at " + std::to_string(std::lround(sentMs)) +
                           " ms of the hold, heard " + std::to_string(std::lround(b.latencyMs)) +
                           " ms after its sending";
        }
        if (monitor.HeardBy(b.at) > hold.back + 1s)
            after.push_back(b.latencyMs);
    }
    ASSERT_FALSE(after.empty()) << "nothing was heard a second after the server went on";
    std::sort(after.begin(), after.end());
    const double medianMs = after[after.size() / 2];
    std::printf("%s: sound again %.0f ms after the server went on; %zu blocks of the time it stood "
                "played afterwards; latency a second later %.0f ms (median), at most %.0f ms\n",
                what.c_str(), backMs, stale, medianMs, after.back());
    EXPECT_EQ(stale, 0u) << "sound held while the server stood was played late:" << staleBlocks;
    EXPECT_LT(backMs, 2000) << "the sound came back late";
    // As steady, but for a cushion a busy machine may have raised, up to what the three blocks
    // allow ahead of an arriving block (64 ms; seen at 61 ms with the suite on 2 cores): the
    // stream starts afresh, and nothing held piles up beyond that. A stream that stays late is
    // late in every block: the median, as on a busy machine a block or two may be heard later
    // (the server or the recorder woken late; seen at 75 ms).
    EXPECT_LT(medianMs, 70) << "the stream stayed late";
}

TEST_F(PlaybackLatency, AServerStoppedAndContinuedPlaysFreshSoundSoon)
{
    MonitorRecorder monitor;
    RecordFor(monitor, 500ms);
    LevelSender sender(0);
    RecordFor(monitor, 2s);
    server_.Signal(SIGSTOP);  // every process of it
    // Until the three blocks are out, what comes is handed to the stopped server.
    Hold hold{Clock::now(), monitor.Size(), {}, 3 * 32ms};
    std::this_thread::sleep_for(5s);
    hold.back = Clock::now();
    server_.Signal(SIGCONT);
    ExpectBackPromptly(monitor, sender, hold, "stopped for 5 s");
    ASSERT_TRUE(receiver_->Running()) << receiver_->Stderr();
}

// Each round records from a recorder started while the sink is suspended: on PipeWire, one that
// lives through the suspension hears nothing afterwards (a new one hears the stream). The one
// before is let go after the sink has resumed: on PulseAudio its read waits until then.
TEST_F(PlaybackLatency, ASuspendedSinkPlaysFreshSoundSoonAfterItResumes)
{
    auto monitor = std::make_unique<MonitorRecorder>();
    RecordFor(*monitor, 500ms);
    LevelSender sender(0);
    RecordFor(*monitor, 2s);
    for (int round = 0; round < 3; ++round) {
        const auto from = Clock::now();
        ASSERT_EQ(std::system("pactl suspend-sink rxsink 1"), 0);
        std::unique_ptr<MonitorRecorder> before = std::exchange(monitor, std::make_unique<MonitorRecorder>());
        std::this_thread::sleep_for(1s);
        const Hold hold{from, 0, Clock::now()};
        ASSERT_EQ(std::system("pactl suspend-sink rxsink 0"), 0);
        before.reset();
        ExpectBackPromptly(*monitor, sender, hold, "suspended for 1 s, round " + std::to_string(round + 1));
    }
    ASSERT_TRUE(receiver_->Running()) << receiver_->Stderr();
}

} // namespace
