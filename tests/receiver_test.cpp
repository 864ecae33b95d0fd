// orvel_rx in this process: its real window on the offscreen platform, real playback into the
// private PulseAudio server, its receive thread on the real port. The receive thread never ends,
// so every test runs in a process of its own (each case is its own CTest test). Calls that
// cannot be made to fail for real (WSAStartup, CreateThread, a receive) fail through the
// linker's --wrap seam below.
#include "box_watcher.h"
#include "gui.h"
#include "process.h"
#include "pulse_server.h"
#include "reliability_support.h"
#include "udp.h"

#include "receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

// ---- The seam -------------------------------------------------------------------------------
namespace {
std::atomic<bool> g_failWsaStartup{false};
std::atomic<bool> g_failCreateThread{false};
std::atomic<bool> g_failStreamReceives{false};  // receives on port 26002 fail, delivering nothing
std::atomic<int> g_streamReceiveCalls{0};

bool OnStreamPort(int s)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    return getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
           ntohs(local.sin_port) == 26002;
}
} // namespace

extern "C" {
int __real_WSAStartup(WORD version, LPWSADATA data);
int __wrap_WSAStartup(WORD version, LPWSADATA data)
{
    return g_failWsaStartup ? 10091 /* WSASYSNOTREADY */ : __real_WSAStartup(version, data);
}
HANDLE __real_CreateThread(void* security, std::size_t stack, LPTHREAD_START_ROUTINE start,
                           LPVOID argument, DWORD flags, DWORD* id);
HANDLE __wrap_CreateThread(void* security, std::size_t stack, LPTHREAD_START_ROUTINE start,
                           LPVOID argument, DWORD flags, DWORD* id)
{
    return g_failCreateThread ? nullptr
                              : __real_CreateThread(security, stack, start, argument, flags, id);
}
ssize_t __real_recvfrom(int s, void* buffer, size_t length, int flags, sockaddr* from,
                        socklen_t* fromLength);
ssize_t __wrap_recvfrom(int s, void* buffer, size_t length, int flags, sockaddr* from,
                        socklen_t* fromLength)
{
    if (OnStreamPort(s)) {
        ++g_streamReceiveCalls;
        if (g_failStreamReceives) {
            errno = ENOBUFS;
            return -1;
        }
    }
    return __real_recvfrom(s, buffer, length, flags, from, fromLength);
}
}

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPort = 26002;

int RunReceiver()
{
    return WinMain(nullptr, nullptr, const_cast<char*>(""), SW_SHOWDEFAULT);
}

DWORD_PTR Busy(int block)
{
    return std::atomic_ref<DWORD_PTR>(g_playbackBlocks.headers[block].dwUser).load();
}

void SetBusy(int block, DWORD_PTR value)
{
    std::atomic_ref<DWORD_PTR>(g_playbackBlocks.headers[block].dwUser).store(value);
}

// A block's data, read on the window thread. Only once the block has been played (its flag
// cleared here, on the device's report) is the receive thread done with it.
Bytes DataOf(int block)
{
    const auto* data = reinterpret_cast<const std::uint8_t*>(g_playbackBlocks.headers[block].lpData);
    return {data, data + 512};
}

bool BusyFlagsAre(DWORD_PTR b0, DWORD_PTR b1, DWORD_PTR b2)
{
    return Busy(0) == b0 && Busy(1) == b1 && Busy(2) == b2;
}

// Waits until the block is claimed and then played; its data then holds what was played.
bool ClaimedAndPlayed(int block)
{
    return gui::WaitUntil([=] { return Busy(block) == 1; }, 2s) &&
           gui::WaitUntil([=] { return Busy(block) == 0; }, 2s);
}

void Pump(std::chrono::milliseconds time)
{
    gui::WaitUntil([] { return false; }, time);
}

// Waits until the recorder hears the sink's monitor.
bool Recording(const reliability::MonitorRecorder& monitor)
{
    return gui::WaitUntil([&] { return monitor.Size() >= reliability::kBlock; }, 5s);
}

void Send(const Bytes& datagram)
{
    static UdpSender sender;
    sender.SendTo("127.0.0.1", kPort, datagram);
}

class Receiver : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<PulseServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    // Runs `step` once the window shows and its receive thread holds the port.
    static void WhenListening(std::function<void()> step)
    {
        gui::When([] { return gui::OpenDialog() != nullptr && UdpPortHeld(kPort); },
                  std::move(step));
    }

    static std::unique_ptr<PulseServer> server_;
};

std::unique_ptr<PulseServer> Receiver::server_;

// ---- Start-up failures ----------------------------------------------------------------------

struct StartUpFailure {
    const char* name;
    const char* text;
};

void PrintTo(const StartUpFailure& failure, std::ostream* out)
{
    *out << '"' << failure.text << '"';
}

class ReceiverStartUp : public Receiver, public ::testing::WithParamInterface<StartUpFailure> {};

TEST_P(ReceiverStartUp, ShowsItsBoxAndEndsTheProgram)
{
    const std::string failure = GetParam().name;
    std::unique_ptr<UdpListener> holder;
    if (failure == "device")
        setenv("PULSE_SERVER", "unix:/nonexistent/pulse", 1);
    else if (failure == "thread")
        g_failCreateThread = true;
    else if (failure == "sockets")
        g_failWsaStartup = true;
    else if (failure == "port")
        holder = std::make_unique<UdpListener>("0.0.0.0", kPort);  // another program holds it

    gui::ExpectProgramBox(GetParam().text);
    EXPECT_EQ(RunReceiver(), 0);
}

INSTANTIATE_TEST_SUITE_P(Each, ReceiverStartUp,
                         ::testing::Values(StartUpFailure{"device", "waveOutOpen failed"},
                                           StartUpFailure{"thread", "CreateThread failed"},
                                           StartUpFailure{"sockets", "WSAStartup failed"},
                                           StartUpFailure{"port", "bind failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Playback blocks ------------------------------------------------------------------------

TEST_F(Receiver, WithNothingArrivingNothingIsPlayedAndTheWindowStaysOpen)
{
    reliability::MonitorRecorder monitor;
    bool idle = false;
    std::optional<std::size_t> sound;
    WhenListening([&] {
        EXPECT_TRUE(Recording(monitor)) << "the sink's monitor gives nothing";
        const std::size_t from = monitor.Size();
        Pump(500ms);
        idle = BusyFlagsAre(0, 0, 0) && gui::OpenDialog() != nullptr;
        gui::WaitUntil([&] { return monitor.Size() >= from + 500 * reliability::kBytesPerMs; });
        sound = monitor.FirstSoundFrom(from);
        gui::PressEscape();
    });
    EXPECT_EQ(RunReceiver(), 0);
    EXPECT_TRUE(idle);
    EXPECT_FALSE(sound) << "sound at the device with nothing arriving";
}

// Commands with another notification code than 0 are not Cancel, nor is any other command: the
// window goes on, and plays.
TEST_F(Receiver, OnlyCancelWithNotificationCodeZeroEndsTheWindow)
{
    const WPARAM commands[] = {MAKEWPARAM(IDCANCEL, 1), MAKEWPARAM(IDOK, BN_CLICKED),
                               MAKEWPARAM(IDCANCEL, EN_CHANGE)};
    std::vector<WPARAM> ended;
    bool plays = false;
    WhenListening([&] {
        for (const WPARAM command : commands) {
            PostMessageA(g_dialog, WM_COMMAND, command, 0);
            bool handled = false;  // posted after the command, so it runs after it
            gui::Post([&] { handled = true; });
            gui::WaitUntil([&] { return handled; });
            if (gui::WindowEnded(g_dialog)) {
                ended.push_back(command);
                return;
            }
        }
        Send(TestPattern(512, 91));
        plays = ClaimedAndPlayed(0);
        gui::PressEscape();
    });
    EXPECT_EQ(RunReceiver(), 0);
    ASSERT_TRUE(ended.empty()) << "the window ended on command 0x" << std::hex << ended.front();
    EXPECT_TRUE(plays);
}

TEST_F(Receiver, WhileAllBlocksAreQueuedDatagramsAreDroppedAndTheLowestFreedBlockIsUsedNext)
{
    std::vector<Bytes> d;
    for (std::uint32_t k = 0; k < 5; ++k)
        d.push_back(TestPattern(512, 50 + k));
    bool allQueued = false, freed = false, refilled = false, allPlayed = false;
    std::vector<Bytes> played;
    WhenListening([&] {
        for (int k = 0; k < 4; ++k)
            Send(d[k]);  // one more than there are blocks
        allQueued = gui::WaitUntil([] { return BusyFlagsAre(1, 1, 1); }, 2s);
        freed = gui::WaitUntil([] { return Busy(0) == 0; }, 2s);  // block 0 has played
        Send(d[4]);
        refilled = ClaimedAndPlayed(0);
        allPlayed = gui::WaitUntil([] { return BusyFlagsAre(0, 0, 0); }, 2s);
        played = {DataOf(0), DataOf(1), DataOf(2)};
        gui::PressEscape();
    });
    EXPECT_EQ(RunReceiver(), 0);
    EXPECT_TRUE(allQueued);
    EXPECT_TRUE(freed);
    EXPECT_TRUE(refilled);
    EXPECT_TRUE(allPlayed);
    ASSERT_EQ(played.size(), 3u);
    EXPECT_EQ(played[0], d[4]) << "the next datagram did not go into the block freed first";
    EXPECT_EQ(played[1], d[1]);
    EXPECT_EQ(played[2], d[2]);  // and the fourth of the burst was dropped
}

TEST_F(Receiver, APlayedBlockFreesThatBlockAloneAndTheLowestFreeBlockWins)
{
    const Bytes first = TestPattern(512, 77);
    const Bytes second = TestPattern(512, 78);
    bool flagsAfterDone = false, toBlock2 = false, toBlock0 = false;
    Bytes in2, in0;
    WhenListening([&] {
        // As if all three were queued: the device reports block 2 played.
        for (int i = 0; i < 3; ++i)
            SetBusy(i, 1);
        PostMessageA(g_dialog, MM_WOM_DONE, reinterpret_cast<WPARAM>(g_waveOut),
                     reinterpret_cast<LPARAM>(&g_playbackBlocks.headers[2]));
        flagsAfterDone = gui::WaitUntil([] { return BusyFlagsAre(1, 1, 0); }, 1s);
        Pump(20ms);
        flagsAfterDone = flagsAfterDone && BusyFlagsAre(1, 1, 0);
        Send(first);  // the only free block is 2
        toBlock2 = ClaimedAndPlayed(2);
        in2 = DataOf(2);
        // Blocks 0 and 2 free, 1 taken: the lowest wins.
        SetBusy(0, 0);
        Send(second);
        toBlock0 = ClaimedAndPlayed(0);
        in0 = DataOf(0);
        gui::PressEscape();
    });
    EXPECT_EQ(RunReceiver(), 0);
    EXPECT_TRUE(flagsAfterDone);
    EXPECT_TRUE(toBlock2);
    EXPECT_EQ(in2, first);
    EXPECT_TRUE(toBlock0);
    EXPECT_EQ(in0, second);
}

// A receive that fails delivers nothing: the receive area, which then still holds the datagram
// before, is not queued again (neither the busy flags nor the device show anything), and the loop
// waits between attempts instead of spinning.
TEST_F(Receiver, AFailingReceiveQueuesNothingAndDoesNotSpin)
{
    const Bytes before = TestPattern(512, 88);
    const Bytes last = TestPattern(512, 89);   // the one in the receive area when receives fail
    const Bytes after = TestPattern(512, 90);
    reliability::MonitorRecorder monitor;
    bool firstPlayed = false, lastPlayed = false, nothingQueued = false, resumed = false;
    int callsWhileFailing = 0;
    WhenListening([&] {
        EXPECT_TRUE(Recording(monitor)) << "the sink's monitor gives nothing";
        Send(before);
        firstPlayed = ClaimedAndPlayed(0) && DataOf(0) == before;
        g_failStreamReceives = true;
        Send(last);  // for the receive that is under way; the next ones fail
        lastPlayed = ClaimedAndPlayed(0) && DataOf(0) == last;
        const int calls = g_streamReceiveCalls;
        nothingQueued = !gui::WaitUntil([] { return !BusyFlagsAre(0, 0, 0); }, 500ms);
        callsWhileFailing = g_streamReceiveCalls - calls;
        g_failStreamReceives = false;
        Send(after);
        resumed = ClaimedAndPlayed(0) && DataOf(0) == after;
        gui::WaitUntil([&] { return FindLike(monitor.Recording(), after) >= 0; }, 2s);
        gui::PressEscape();
    });
    EXPECT_EQ(RunReceiver(), 0);
    EXPECT_TRUE(firstPlayed);
    EXPECT_TRUE(lastPlayed);
    EXPECT_TRUE(nothingQueued) << "a failed receive queued the receive area again";
    EXPECT_GT(callsWhileFailing, 0);
    EXPECT_LT(callsWhileFailing, 250) << "the receive loop spins on a failing receive";
    EXPECT_TRUE(resumed);

    // At the device: the last datagram once, then silence until the one after the failures.
    const Bytes recording = monitor.Recording();
    // Each comes later than the one before allows: the receiver raises its cushion for that, and
    // may play a block a little slower to build it.
    const long lastAt = FindLike(recording, last);
    const long afterAt = FindLike(recording, after);
    ASSERT_GE(lastAt, 0) << "the last datagram before the failures was not heard";
    ASSERT_GT(afterAt, lastAt) << "the datagram after the failures was not heard after it";
    // A played-out stream's last, partial period may sound only once the next block comes
    // (PipeWire holds it back): a last block played at a steered rate ends in one, which is then
    // heard just before the one after. Anything more is sound played while receives failed.
    const auto between = recording.begin() + lastAt + 512;
    const auto sounding = std::count_if(between, recording.begin() + afterAt,
                                        [](std::uint8_t b) { return b != reliability::kSilence; });
    EXPECT_LE(sounding, 128) << "sound at the device while receives failed: " << sounding << " samples";
}

TEST_F(Receiver, CancelEndsAtOnceWhileBlocksAreQueued)
{
    bool queued = false;
    bool stillQueuedAtEnd = false;
    WhenListening([&] {
        for (std::uint32_t k = 0; k < 3; ++k)
            Send(TestPattern(512, 60 + k));
        queued = gui::WaitUntil([] { return BusyFlagsAre(1, 1, 1); }, 2s);
        gui::PressEscape();
    });
    EXPECT_EQ(RunReceiver(), 0);
    stillQueuedAtEnd = Busy(2) == 1;  // it did not wait for the queue to play out
    EXPECT_TRUE(queued);
    EXPECT_TRUE(stillQueuedAtEnd);
}

TEST_F(Receiver, ASecondReceiverOnTheSameMachineShowsBindFailedAndTheFirstPlaysOn)
{
    Process first(BuiltProgram("orvel_rx/orvel_rx"));
    ASSERT_TRUE(WaitUntilUdpPortHeld(kPort, 10000)) << first.Stderr();

    gui::ExpectProgramBox("bind failed");
    EXPECT_EQ(RunReceiver(), 0);

    ASSERT_TRUE(first.Running());
    const Bytes datagram = TestPattern(512, 99);
    reliability::MonitorRecorder monitor;
    ASSERT_TRUE(Recording(monitor)) << "the sink's monitor gives nothing";
    // Heard when it is heard: a busy machine may take its time, and the receiver may play the
    // block at a steered rate.
    Send(datagram);
    EXPECT_TRUE(gui::WaitUntil([&] { return FindLike(monitor.Recording(), datagram) >= 0; }, 5s))
        << "the first receiver stopped playing";
}

} // namespace
