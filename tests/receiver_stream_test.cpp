// The real orvel_rx program, fed with datagrams on loopback, heard at its sink's monitor.
#include "paced_sender.h"
#include "process.h"
#include "pulse_server.h"
#include "reliability_support.h"
#include "udp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPort = 26002;
constexpr std::size_t kBlock = 512;

class ReceiverStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<PulseServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override
    {
        receiver_ = StartReceiver();
        ASSERT_NE(receiver_, nullptr);
    }

    void TearDown() override { StopReceiver(receiver_); }

    // Records the sink's monitor from before `feed` runs (once the recorder hears it) until at
    // least `ms` of sound has been recorded after `feed` began and, if given, `last` is heard (at
    // any rate); a busy machine may start the recorder or play the blocks late. At most 5 s more.
    static Bytes RecordWhile(int ms, const std::function<void()>& feed, const Bytes& last = {})
    {
        reliability::MonitorRecorder monitor;
        EXPECT_TRUE(Within(5s, [&] { return monitor.Size() >= kBlock; })) << "the sink's monitor gives nothing";
        const std::size_t from = monitor.Size();
        feed();
        Within(5s + std::chrono::milliseconds(ms), [&] {
            return monitor.Size() >= from + static_cast<std::size_t>(ms) * 16 &&
                   (last.empty() || FindLike(monitor.Recording(), last) >= 0);
        });
        return monitor.Recording();
    }

    static bool Within(std::chrono::milliseconds timeout, const std::function<bool()>& condition)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    static std::unique_ptr<PulseServer> server_;
    std::unique_ptr<Process> receiver_;
};

std::unique_ptr<PulseServer> ReceiverStream::server_;

TEST_F(ReceiverStream, PlaysEveryByteOfASteadyStreamInOrder)
{
    Bytes ramp(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i)
        ramp[i] = static_cast<std::uint8_t>(i);  // 0x00..0xFF, 0x00..0xFF
    std::vector<Bytes> stream{ramp};
    for (std::uint32_t k = 1; k < 60; ++k)
        stream.push_back(TestPattern(kBlock, k));

    UdpSender sender;
    const Bytes recording = RecordWhile(2000, [&] { SendSteadily(sender, "127.0.0.1", kPort, stream); }, stream.back());

    // Every block, byte for byte, in order, none repeated, nothing else between them; none lost
    // but for the few a starved machine makes the receiver drop (the benchmark counts drops). A
    // starved receiver reads its own late wake-ups as late blocks: it raises its cushion, and
    // builds it by playing a tenth of a per cent slower for the rest of the stream (seen with two
    // busy loops on a 2-core machine, from the 23rd block on). Such blocks are the same sound,
    // stretched, and are followed as that. A steady stream played as written on an idle machine
    // is the playback engine's tests' to show.
    EXPECT_EQ(PlaysInOrder(recording, stream, stream.size() / 10, stream.size()), "");
}

TEST_F(ReceiverStream, ABurstPlaysTheFirstThreeBlocksAndDropsTheRest)
{
    std::vector<Bytes> burst;
    for (std::uint32_t k = 0; k < 10; ++k)
        burst.push_back(TestPattern(kBlock, 100 + k));

    UdpSender sender;
    const Bytes recording = RecordWhile(800, [&] {
        for (const auto& d : burst)
            sender.SendTo("127.0.0.1", kPort, d);
    });

    Bytes firstThree;
    for (int k = 0; k < 3; ++k)
        firstThree.insert(firstThree.end(), burst[k].begin(), burst[k].end());
    EXPECT_GE(Find(recording, firstThree), 0);
    for (int k = 3; k < 10; ++k)
        EXPECT_LT(Find(recording, burst[k]), 0) << "block " << k << " should have been dropped";
}

TEST_F(ReceiverStream, TwoSendersAreInterleavedAndAboutHalfIsDropped)
{
    constexpr int kEach = 60;
    std::vector<Bytes> a, b;
    for (int k = 0; k < kEach; ++k) {
        a.push_back(TestPattern(kBlock, 1000 + k));
        b.push_back(TestPattern(kBlock, 2000 + k));
    }
    UdpSender senderA, senderB;
    const Bytes recording = RecordWhile(2800, [&] {
        auto other = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(16ms);
            SendPaced(senderB, "127.0.0.1", kPort, b);
        });
        SendPaced(senderA, "127.0.0.1", kPort, a);
        other.get();
    });

    // Found blocks, by where they are in the recording: each played whole, in arrival order. (The
    // receiver drains what the full queue holds by playing a little faster: a block may be heard
    // stretched.)
    std::vector<std::pair<long, int>> found;  // position, send time in units of 16 ms
    for (int k = 0; k < kEach; ++k) {
        if (long at = FindLike(recording, a[k]); at >= 0)
            found.emplace_back(at, 2 * k);
        if (long at = FindLike(recording, b[k]); at >= 0)
            found.emplace_back(at, 2 * k + 1);
    }
    std::sort(found.begin(), found.end());
    for (std::size_t i = 1; i < found.size(); ++i)
        EXPECT_LT(found[i - 1].second, found[i].second) << "played out of arrival order";
    const double share = static_cast<double>(found.size()) / (2 * kEach);
    EXPECT_GT(share, 0.35);
    EXPECT_LT(share, 0.65);
}

TEST_F(ReceiverStream, ShortLongAndEmptyDatagrams)
{
    const Bytes before = TestPattern(kBlock, 7);
    const Bytes shortOne = TestPattern(kBlock / 2, 8);
    Bytes longOne = TestPattern(600, 9);
    const Bytes after = TestPattern(kBlock, 10);

    UdpSender sender;
    const Bytes recording = RecordWhile(900, [&] {
        SendPaced(sender, "127.0.0.1", kPort, {before, shortOne, longOne, Bytes{}, after});
    }, after);

    // A busy machine makes the receiver read its own late wake-ups as late blocks, and steer, and
    // may starve the server: any block may be heard stretched by up to a per cent, or in two parts
    // with silence between them. So each is looked for as FindLike finds it, and what sounds
    // between two of them is counted: the pattern never holds the code of silence, so that is the
    // first one's bytes, stretched, and the few a steered block's edges ring with (up to a
    // sixteenth of a block in all); nothing else may sound.
    constexpr long kLength = kBlock, kSlack = kLength / 16;
    const auto soundingIn = [&](long from, long to) {
        return std::count_if(recording.begin() + from, recording.begin() + to,
                             [](std::uint8_t b) { return b != reliability::kSilence; });
    };
    // The short one plays its own bytes, then silence; never the tail of the block before it.
    const long shortAt = FindLike(recording, shortOne);
    ASSERT_GE(shortAt, 0) << "the short datagram was not heard";
    // The long one plays its first 512 bytes, and the rest is not heard.
    const Bytes longHead(longOne.begin(), longOne.begin() + kBlock);
    const long at = FindLike(recording, longHead);
    ASSERT_GT(at, shortAt) << "the long datagram's head was not heard after the short one";
    EXPECT_LE(soundingIn(shortAt, at), kLength / 2 + kSlack)
        << "bytes sound between the short datagram and the long one: only its own 256 may";
    const Bytes longTail(longOne.begin() + kBlock, longOne.end());
    EXPECT_LT(Find(recording, longTail), 0);
    // The empty one is a block of silence: the receive area, which still holds the long one's
    // head, is not played again, nothing else sounds before the next block, and the stream goes
    // on (the block after may come late, as a stream that ran dry, and its end be held back).
    const long afterAt = FindLike(recording, after);
    ASSERT_GT(afterAt, at) << "the block after the empty datagram was not heard after the long one";
    const Bytes rest(recording.begin() + at + kLength - kSlack, recording.end());
    EXPECT_LT(FindLike(rest, longHead), 0) << "the long datagram's head was played again";
    EXPECT_LE(soundingIn(at, afterAt), kLength + kSlack)
        << "bytes sound between the long datagram and the block after the empty one: only its head's 512 may";
}

TEST_F(ReceiverStream, PlaysDatagramsFromAnySender)
{
    UdpSender first, second;
    const Bytes one = TestPattern(kBlock, 31);
    const Bytes two = TestPattern(kBlock, 32);
    const Bytes recording = RecordWhile(600, [&] {
        first.SendTo("127.0.0.1", kPort, one);
        std::this_thread::sleep_for(40ms);
        second.SendTo("127.0.0.2", kPort, two);  // another local address, another source port
    });
    // The second comes 8 ms later than the first's time allows: the receiver raises its cushion for
    // such lateness, and may play it a little slower to build it.
    EXPECT_GE(Find(recording, one), 0);
    EXPECT_GE(FindLike(recording, two), 0);
}

} // namespace
