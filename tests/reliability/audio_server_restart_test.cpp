// Both programs stream through one private audio server, which is ended and started again: the
// sender (orvel_tx's window in this process, Connect-ed to 127.0.0.1) records txsink's monitor,
// the receiver (orvel_rx in a child process) plays into rxsink. Neither program crashes or hangs,
// and capture and playback come back by themselves once the server is back.
#include "gui.h"
#include "process.h"
#include "pulse_server.h"
#include "reliability_support.h"
#include "udp.h"

#include "resource.h"
#include "sender.h"

#include <QLineEdit>
#include <gtest/gtest.h>

#include <memory>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

// ---- The seam: what the sender sends, and when ----------------------------------------------
namespace {
struct Sent {
    std::chrono::steady_clock::time_point at;
    std::vector<std::uint8_t> data;
};
std::mutex g_sentMutex;
std::vector<Sent> g_sent;
} // namespace

extern "C" {
ssize_t __real_sendto(int s, const void* data, size_t length, int flags, const sockaddr* to,
                      socklen_t toLength);
ssize_t __wrap_sendto(int s, const void* data, size_t length, int flags, const sockaddr* to,
                      socklen_t toLength)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    {
        std::lock_guard lock(g_sentMutex);
        g_sent.push_back({std::chrono::steady_clock::now(), {bytes, bytes + length}});
    }
    return __real_sendto(s, data, length, flags, to, toLength);
}
}

namespace {

using namespace std::chrono_literals;
using namespace reliability;

std::vector<Sent> SentSince(Clock::time_point since)
{
    std::lock_guard lock(g_sentMutex);
    std::vector<Sent> after;
    for (const Sent& s : g_sent)
        if (s.at >= since)
            after.push_back(s);
    return after;
}

// The stream of what was sent since then, as one recording.
Bytes Joined(const std::vector<Sent>& sent)
{
    Bytes all;
    for (const Sent& s : sent)
        all.insert(all.end(), s.data.begin(), s.data.end());
    return all;
}

// Lets the window run for a while.
void Pump(std::chrono::milliseconds time)
{
    gui::WaitUntil([] { return false; }, time);
}

std::chrono::milliseconds Since(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

struct Ending {
    const char* name;
    int signal;
};

// How long the sound may take to show, at most (it shows within a second or two).
constexpr auto kStreamWait = 30s;

TEST(AudioServerRestart, CaptureAndPlaybackComeBackByThemselves)
{
    PulseServer server;
    const std::unique_ptr<Process> receiverProcess = StartReceiver();
    ASSERT_NE(receiverProcess, nullptr);
    Process& receiver = *receiverProcess;

    const Ending endings[] = {{"ended (SIGTERM)", SIGTERM}, {"killed (SIGKILL)", SIGKILL}};
    bool streaming = false;
    gui::WhenDialogOpen([&] {
        // However this step ends, also by a failed assertion: the window ends with it.
        struct EndsTheWindow {
            ~EndsTheWindow() { gui::PressEscape(); }
        } endsTheWindow;
        auto* field = gui::Control<QLineEdit>(IDC_NODENAME);
        ASSERT_NE(field, nullptr);
        gui::Type(IDC_NODENAME, "127.0.0.1");
        gui::PressEnter();
        {
            const Bytes sound = TestPattern(16000, 1);
            LoopPlayer microphone(sound);
            MonitorRecorder speaker;
            // 32 ms of the sound, found whole in the datagrams, proves capture: a longer stretch
            // may be broken by a gap on a busy machine, every time round. Sound at rxsink proves
            // playback (nothing else plays there); it is the pattern byte for byte only while the
            // receiver plays at the rate it is written, and on a busy machine it may steer its
            // rate for a while, taking the machine's hiccups for drift.
            const Bytes piece(sound.begin(), sound.begin() + 512);
            const auto began = Clock::now();
            streaming = gui::WaitUntil(
                [&] { return Find(Joined(SentSince(began)), piece) >= 0 && speaker.FirstSoundFrom(0); },
                kStreamWait);
        }
        for (std::uint32_t round = 0; round < std::size(endings) && streaming; ++round) {
            const Ending& ending = endings[round];
            SCOPED_TRACE(ending.name);
            server.Signal(ending.signal);
            server.Stop();  // reaps it
            Pump(1s);        // both programs go on without a server
            ASSERT_TRUE(receiver.Running()) << receiver.Stderr();

            server.Start();  // returns once the server answers
            const auto back = Clock::now();
            const Bytes sound = TestPattern(16000, 10 + round);
            LoopPlayer microphone(sound);
            MonitorRecorder speaker;
            const std::size_t pieceBytes = 512;  // 32 ms, as above
            const Bytes piece(sound.begin(), sound.begin() + static_cast<long>(pieceBytes));

            // Capture: datagrams again, carrying the sound played into txsink.
            const bool captured = gui::WaitUntil(
                [&] { return Find(Joined(SentSince(back)), piece) >= 0; }, kStreamWait);
            // Playback: sound at rxsink's monitor again.
            const bool played = gui::WaitUntil([&] { return speaker.FirstSoundFrom(0).has_value(); }, kStreamWait);
            ASSERT_TRUE(captured) << "capture did not come back";
            ASSERT_TRUE(played) << "playback did not come back";

            const std::vector<Sent> sent = SentSince(back);
            const auto captureBack = Since(back, sent.front().at);
            const auto firstSound = speaker.FirstSoundFrom(0);
            ASSERT_TRUE(firstSound);
            const auto playbackBack = Since(back, speaker.HeardBy(*firstSound));
            std::printf("server %s, back after 1 s: first datagram %lld ms and first sound at "
                        "rxsink %lld ms after the server answered\n",
                        ending.name, static_cast<long long>(captureBack.count()),
                        static_cast<long long>(playbackBack.count()));
            RecordProperty(std::string("capture_back_ms_") + std::to_string(round),
                           std::to_string(captureBack.count()));
            RecordProperty(std::string("playback_back_ms_") + std::to_string(round),
                           std::to_string(playbackBack.count()));
            EXPECT_LT(captureBack, 2s);
            EXPECT_LT(playbackBack, 2s);
        }
    });
    EXPECT_EQ(WinMain(nullptr, nullptr, const_cast<char*>(""), SW_SHOWDEFAULT), 0);
    EXPECT_TRUE(streaming) << "the programs did not stream before the server was ended";
    if (g_waveIn != nullptr)
        waveInClose(g_waveIn);  // the program never closes it: its worker ends with the process
    g_waveIn = nullptr;

    EXPECT_TRUE(receiver.Running()) << receiver.Stderr();
    receiver.Signal(SIGTERM);
    receiver.Wait(5000);
    const std::string said = receiver.Stderr();
    EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
}

} // namespace
