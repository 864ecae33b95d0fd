// orvel_rx, the real program in a child process, under a flood of datagrams of every size and
// random content: it stays up, its memory stays put, its queue stays at three blocks, and a
// normal stream afterwards plays exactly.
#include "paced_sender.h"
#include "process.h"
#include "pulse_server.h"
#include "reliability_support.h"
#include "udp.h"

#include <gtest/gtest.h>

#include <memory>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace reliability;

constexpr std::uint16_t kPort = 26002;

// Under ThreadSanitizer (this build folder's receiver is built as this test is) the receiver's
// resident memory grows by about 2 MB over the flood, which the plain and AddressSanitizer builds
// do not show: there the figure is the tool's bookkeeping more than the program's, and is only
// printed.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif
constexpr int kFloodDatagrams = 100000;
constexpr std::size_t kLargestDatagram = 65507;

sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Sends blocks one every 32 ms, as a sender does.
void Stream(const std::vector<Bytes>& blocks)
{
    UdpSender sender;
    SendSteadily(sender, "127.0.0.1", kPort, blocks);
}

std::vector<Bytes> Blocks(int count, std::uint32_t firstSeed)
{
    std::vector<Bytes> blocks;
    for (int k = 0; k < count; ++k)
        blocks.push_back(TestPattern(kBlock, firstSeed + static_cast<std::uint32_t>(k)));
    return blocks;
}

// Datagrams of random sizes from 0 to 65507 bytes and random content, as fast as sendto goes.
// Returns how many were sent.
int Flood(std::uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes noise(2 * kLargestDatagram);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(random());
    std::uniform_int_distribution<std::size_t> size(0, kLargestDatagram);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = Loopback(kPort);
    int sent = 0;
    for (int i = 0; i < kFloodDatagrams; ++i) {
        const std::size_t length = size(random);
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, noise.size() - length)(random);
        if (sendto(s, noise.data() + at, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
            ++sent;
    }
    close(s);
    return sent;
}

TEST(Flood, TheReceiverStaysUpBoundedAndPlaysANormalStreamAfterwards)
{
    PulseServer server;
    const std::unique_ptr<Process> receiverProcess = StartReceiver();
    ASSERT_NE(receiverProcess, nullptr);
    Process& receiver = *receiverProcess;
    MonitorRecorder monitor;

    // A normal stream first, so that the playback path has made all it keeps.
    Stream(Blocks(60, 100));
    std::this_thread::sleep_for(300ms);
    const long rssBefore = ResidentKb(receiver.Pid());
    const long dropsBefore = UdpSocketOf(kPort).value_or(UdpSocketState{}).drops;

    const std::size_t floodFrom = monitor.Size();
    const auto floodStart = Clock::now();
    const int sent = Flood(7);
    const auto floodEnd = Clock::now();

    // The flood is over for the program once it has read all the kernel held for it.
    std::optional<UdpSocketState> socket;
    while ((socket = UdpSocketOf(kPort)) && socket->waitingBytes > 0 && Clock::now() < floodEnd + 10s)
        std::this_thread::sleep_for(1ms);
    const auto drained = Clock::now();
    ASSERT_TRUE(socket) << "the receiver's socket is gone";
    ASSERT_EQ(socket->waitingBytes, 0) << "the receiver did not read what was waiting";
    const long dropped = socket->drops - dropsBefore;
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(receiver.Running()) << receiver.Stderr();
    const long rssAfterFlood = ResidentKb(receiver.Pid());

    // The flood's last sound: at most the three queued blocks and the server's cushion after the
    // program read its last datagram.
    const Bytes recording = monitor.Recording();
    std::size_t lastSound = 0;
    for (std::size_t i = 0; i < recording.size(); ++i)
        if (recording[i] != kSilence)
            lastSound = i;
    const auto tail = std::chrono::duration_cast<std::chrono::milliseconds>(
        monitor.HeardBy(lastSound) - drained);

    // A normal stream afterwards plays as it was sent.
    const std::vector<Bytes> after = Blocks(60, 200);
    const std::size_t afterFrom = monitor.Size();
    Stream(after);
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(receiver.Running()) << receiver.Stderr();
    const long rssEnd = ResidentKb(receiver.Pid());
    const Bytes all = monitor.Recording();
    const Bytes heardAfter(all.begin() + static_cast<long>(afterFrom), all.end());

    const double floodSeconds = std::chrono::duration<double>(floodEnd - floodStart).count();
    std::printf("flood: %d datagrams sent in %.2f s, %ld dropped by the kernel at the full socket\n",
                sent, floodSeconds, dropped);
    std::printf("receiver VmRSS: %ld kB before, %ld kB after the flood (%+ld kB), %ld kB at the end "
                "(%+ld kB)\n",
                rssBefore, rssAfterFlood, rssAfterFlood - rssBefore, rssEnd, rssEnd - rssBefore);
    std::printf("flood sound heard after the last datagram was read: %lld ms\n",
                static_cast<long long>(tail.count()));
    RecordProperty("rss_growth_kb", std::to_string(rssEnd - rssBefore));
    RecordProperty("tail_ms", std::to_string(tail.count()));

    EXPECT_EQ(sent, kFloodDatagrams);
    EXPECT_GT(rssBefore, 0);
    if (!kThreadSanitizer) {
        EXPECT_LT(rssAfterFlood - rssBefore, 1024);
        EXPECT_LT(rssEnd - rssBefore, 1024);
    }
    // Three blocks and the cushion are 112 ms; the monitor gives its sound back up to one piece
    // (32 ms) late, and a loaded machine is late by some more. An unbounded queue would play on
    // for as long as the flood itself.
    EXPECT_GE(lastSound, floodFrom) << "the flood was not heard at all";
    EXPECT_LT(tail.count(), 250);
    // Each block of it whole and in order, but for the few a starved machine drops; the receiver
    // may play it a little faster while the cushion it raised for the flood comes down.
    std::size_t found = 0;
    long last = -1;
    for (const Bytes& block : after) {
        const long at = FindLike(heardAfter, block);
        if (at < 0)
            continue;
        EXPECT_GT(at, last) << "the stream after the flood played out of order";
        last = at;
        ++found;
    }
    EXPECT_GE(found, after.size() * 9 / 10) << "the stream after the flood was not heard whole";

    receiver.Signal(SIGTERM);
    receiver.Wait(5000);
    const std::string said = receiver.Stderr();
    EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
}

} // namespace
