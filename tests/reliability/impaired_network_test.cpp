// orvel_rx, the real program in a child process, fed through a UDP relay of the test's own that
// loses, delays and reorders datagrams on a seeded schedule: the sender sends to 127.0.0.2:P, the
// relay forwards to 127.0.0.1:26002.
#include "paced_sender.h"
#include "process.h"
#include "pulse_server.h"
#include "reliability_support.h"
#include "udp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;
using namespace reliability;

constexpr std::uint16_t kPort = 26002;

sockaddr_in Address(const char* address, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// What the relay does to the i-th datagram it gets.
struct Fate {
    bool dropped = false;
    std::chrono::microseconds delay{0};
};

struct Phase {
    const char* name;
    double loss;            // share of datagrams dropped at random
    int blocks;
    std::uint32_t seed;
};

// 20 ms ± 10 ms for each datagram; one in ten held back a further 40 ms, so that the next one
// overtakes it; losses at random, and twice per phase a run of eight lost in a row (a gap of
// 256 ms, long enough for the receiver to run dry).
std::vector<Fate> Schedule(const Phase& phase)
{
    std::mt19937 random(phase.seed);
    std::uniform_int_distribution<int> jitter(10000, 30000);
    std::bernoulli_distribution lost(phase.loss), heldBack(0.1);
    std::vector<Fate> fates(static_cast<std::size_t>(phase.blocks));
    for (Fate& f : fates) {
        f.dropped = lost(random);
        f.delay = std::chrono::microseconds(jitter(random) + (heldBack(random) ? 40000 : 0));
    }
    for (int gapAt : {phase.blocks / 3, 2 * phase.blocks / 3})
        for (int i = gapAt; i < gapAt + 8; ++i)
            fates[static_cast<std::size_t>(i)].dropped = true;
    return fates;
}

// Forwards each datagram that comes to its own address as the schedule says, and remembers when
// it forwarded which (by arrival number: one sender on loopback keeps its order).
class Relay {
public:
    explicit Relay(std::vector<Fate> fates)
        : fates_(std::move(fates)), in_(socket(AF_INET, SOCK_DGRAM, 0)),
          out_(socket(AF_INET, SOCK_DGRAM, 0)), forwardedAt_(fates_.size())
    {
        const sockaddr_in local = Address("127.0.0.2", 0);
        if (bind(in_, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0)
            throw std::runtime_error("the relay cannot bind 127.0.0.2");
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        getsockname(in_, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
        thread_ = std::thread(&Relay::Run, this);
    }
    ~Relay()
    {
        stop_ = true;
        thread_.join();
        close(in_);
        close(out_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::uint16_t Port() const { return port_; }
    // Valid once the relay is destroyed or has forwarded everything.
    const std::vector<std::optional<Clock::time_point>>& ForwardedAt() const { return forwardedAt_; }
    bool Done() const { return done_; }

private:
    struct Pending {
        Clock::time_point due;
        std::size_t index;
        Bytes data;
    };

    void Run()
    {
        const sockaddr_in to = Address("127.0.0.1", kPort);
        std::vector<Pending> pending;
        std::size_t arrived = 0;
        while (!stop_ && !(arrived == fates_.size() && pending.empty())) {
            int waitMs = 5;
            if (!pending.empty()) {
                const auto next = std::min_element(pending.begin(), pending.end(),
                    [](const Pending& a, const Pending& b) { return a.due < b.due; });
                waitMs = static_cast<int>(std::clamp<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(next->due - Clock::now()).count(),
                    0, 5));
            }
            pollfd p{in_, POLLIN, 0};
            if (poll(&p, 1, waitMs) > 0) {
                Bytes data(2048);
                const ssize_t n = recv(in_, data.data(), data.size(), 0);
                if (n >= 0 && arrived < fates_.size()) {
                    data.resize(static_cast<std::size_t>(n));
                    const Fate& f = fates_[arrived];
                    if (!f.dropped)
                        pending.push_back({Clock::now() + f.delay, arrived, std::move(data)});
                    ++arrived;
                }
            }
            const auto now = Clock::now();
            for (auto it = pending.begin(); it != pending.end();) {
                if (it->due > now) {
                    ++it;
                    continue;
                }
                sendto(out_, it->data.data(), it->data.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
                forwardedAt_[it->index] = Clock::now();
                it = pending.erase(it);
            }
        }
        done_ = true;
    }

    std::vector<Fate> fates_;
    int in_, out_;
    std::uint16_t port_ = 0;
    std::vector<std::optional<Clock::time_point>> forwardedAt_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class ImpairedNetwork : public ::testing::Test {
protected:
    void SetUp() override
    {
        receiver_ = StartReceiver();
        ASSERT_NE(receiver_, nullptr);
    }
    void TearDown() override { StopReceiver(receiver_); }

    PulseServer server_;
    std::unique_ptr<Process> receiver_;
};

TEST_F(ImpairedNetwork, PlaybackGoesOnAndResumesAfterEveryGap)
{
    const Phase phases[] = {
        {"5% lost", 0.05, 100, 11},
        {"20% lost", 0.20, 100, 12},
    };
    MonitorRecorder monitor;
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        const std::vector<Fate> fates = Schedule(phase);
        std::vector<Bytes> blocks;
        for (int k = 0; k < phase.blocks; ++k)
            blocks.push_back(TestPattern(kBlock, phase.seed * 1000 + static_cast<std::uint32_t>(k)));

        const std::size_t from = monitor.Size();
        std::vector<std::optional<Clock::time_point>> forwardedAt;
        {
            Relay relay(fates);
            UdpSender sender;
            SendPaced(sender, "127.0.0.2", relay.Port(), blocks);
            const auto end = Clock::now() + 2s;
            while (!relay.Done() && Clock::now() < end)
                std::this_thread::sleep_for(5ms);
            forwardedAt = relay.ForwardedAt();
        }
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(receiver_->Running()) << receiver_->Stderr();

        const Bytes all = monitor.Recording();
        const Bytes recording(all.begin() + static_cast<long>(from - monitor.Start()), all.end());
        // Overtaken: forwarded after a block sent later than it.
        int overtaken = 0;
        std::optional<Clock::time_point> earliestLater;
        for (std::size_t i = blocks.size(); i-- > 0;) {
            if (!forwardedAt[i])
                continue;
            if (earliestLater && *earliestLater < *forwardedAt[i])
                ++overtaken;
            if (!earliestLater || *forwardedAt[i] < *earliestLater)
                earliestLater = forwardedAt[i];
        }
        int forwarded = 0, heard = 0, gaps = 0, resumed = 0;
        long worstLatencyMs = 0;
        double latencySumMs = 0;
        // Playback resumes after a gap when one of the first blocks forwarded after it is heard:
        // the first ones may find the receiver's blocks all queued behind a bunch of late ones,
        // on top of the cushion it holds for the lateness it has seen.
        constexpr int kResumeWithin = 4;
        std::vector<int> notResumed;
        int waiting = -1;  // the first block after a gap that playback has not resumed from, or -1
        int waitedFor = 0; // blocks forwarded since then
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (!forwardedAt[i])
                continue;
            ++forwarded;
            // Late blocks raise the receiver's cushion, which it builds and drains by playing a
            // little slower or faster: a block may be heard stretched.
            const long at = FindLike(recording, blocks[i]);
            if (i > 0 && fates[i - 1].dropped) {
                ++gaps;
                if (waiting < 0) {
                    waiting = static_cast<int>(i);
                    waitedFor = 0;
                }
            }
            if (waiting >= 0)
                ++waitedFor;
            if (at < 0) {
                if (waiting >= 0 && waitedFor >= kResumeWithin) {
                    notResumed.push_back(waiting);
                    waiting = -1;
                }
                continue;
            }
            ++heard;
            if (waiting >= 0) {
                ++resumed;
                waiting = -1;
            }
            const auto heardBy = monitor.HeardBy(from + static_cast<std::size_t>(at) + kBlock - 1);
            const long latencyMs = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(heardBy - *forwardedAt[i]).count());
            worstLatencyMs = std::max(worstLatencyMs, latencyMs);
            latencySumMs += static_cast<double>(latencyMs);
        }
        std::printf("%s: %d of %zu forwarded, %d of them overtaken; %d heard (%.1f%%); %d gaps, "
                    "playback resumed after %d; forward to heard: %.0f ms on average, %ld ms at "
                    "worst\n",
                    phase.name, forwarded, blocks.size(), overtaken, heard,
                    100.0 * heard / forwarded, gaps, resumed, latencySumMs / heard, worstLatencyMs);

        EXPECT_GT(overtaken, 0) << "the schedule reordered nothing";
        EXPECT_TRUE(notResumed.empty()) << "playback did not resume within " << kResumeWithin
                                        << " blocks after the gap before block " << notResumed.front();
        // Nearly all of what is forwarded is heard. The receiver holds a cushion for the lateness it
        // sees, up to what its three blocks allow: a block overtaken by the one after it then
        // comes on top of that cushion, finds all three blocks queued and is dropped, as any
        // datagram that comes while they are (one in ten here).
        EXPECT_GE(heard, forwarded * 3 / 4);
        // A block is heard before three blocks and the cushion have played in front of it, give
        // or take the monitor's piece of 32 ms and a loaded machine.
        EXPECT_LT(worstLatencyMs, 300);
        monitor.Forget(monitor.Size());
    }
}

} // namespace
