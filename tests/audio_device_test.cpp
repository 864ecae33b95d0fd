// The audio devices of the platform layer against the private PulseAudio server, reporting to a
// real dialog on the offscreen platform.
#include "gui.h"
#include "pulse_server.h"
#include "reliability_support.h"

#include "audio_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int IDD_MAIN = 101;  // the sender's window serves as any window here

struct Notification {
    UINT message;
    WAVEHDR* header;
    Bytes data;
    DWORD recorded;
    Clock::time_point at;
};

// What the test's dialog procedure saw.
std::vector<Notification> g_seen;
HWND g_window;
HWAVEIN g_recorder;       // when set, each full capture block goes back at once
HWAVEOUT g_player;
std::vector<Bytes> g_toPlay;
// The blocks played and free again, for the test's writer, which writes one each 32 ms as a
// receiver does as datagrams come.
std::mutex g_freeMutex;
std::deque<WAVEHDR*> g_free;
std::atomic<std::size_t> g_played{0};

INT_PTR CALLBACK TestDialogProc(HWND window, UINT message, WPARAM, LPARAM lParam)
{
    if (message == WM_INITDIALOG)
        g_window = window;
    if (message == MM_WIM_DATA || message == MM_WOM_DONE) {
        auto* header = reinterpret_cast<WAVEHDR*>(lParam);
        const auto* data = reinterpret_cast<const std::uint8_t*>(header->lpData);
        g_seen.push_back({message, header, {data, data + header->dwBufferLength},
                          header->dwBytesRecorded, Clock::now()});
        if (message == MM_WIM_DATA && g_recorder != nullptr)
            waveInAddBuffer(g_recorder, header, sizeof(WAVEHDR));
        if (message == MM_WOM_DONE) {
            const std::lock_guard lock(g_freeMutex);
            g_free.push_back(header);
            ++g_played;
        }
    }
    return 0;
}

void RunWindow(std::function<void()> step)
{
    gui::WhenDialogOpen([step = std::move(step)] {
        step();
        EndDialog(g_window, 0);
    });
    DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_MAIN), nullptr, TestDialogProc, 0);
}

class AudioDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<PulseServer>(); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override
    {
        g_seen.clear();
        g_recorder = nullptr;
        g_player = nullptr;
        g_toPlay.clear();
        g_free.clear();
        g_played = 0;
        FillStreamFormat(&format_);
    }

    WAVEFORMATEX format_{};
    AudioBlocks blocks_{};
    static std::unique_ptr<PulseServer> server_;
};

std::unique_ptr<PulseServer> AudioDevice::server_;

TEST_F(AudioDevice, OpeningFailsCleanly)
{
    const std::string realServer = EnvOr("PULSE_SERVER");
    setenv("PULSE_SERVER", "unix:/nonexistent/pulse", 1);
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    EXPECT_NE(waveInOpen(&in, WAVE_MAPPER, &format_, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_NE(waveOutOpen(&out, WAVE_MAPPER, &format_, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    setenv("PULSE_SERVER", realServer.c_str(), 1);

    WAVEFORMATEX odd = format_;
    odd.wBitsPerSample = 12;
    EXPECT_EQ(waveInOpen(&in, WAVE_MAPPER, &odd, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
    EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, &odd, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
}

TEST_F(AudioDevice, CaptureDeliversTheSourceExactlyInFullBlocksInOrder)
{
    const Bytes pattern = TestPattern(16000, 3);  // 1 s
    RunWindow([&] {
        ASSERT_EQ(waveInOpen(&g_recorder, WAVE_MAPPER, &format_, reinterpret_cast<DWORD_PTR>(g_window),
                             0, CALLBACK_WINDOW),
                  MMSYSERR_NOERROR);
        for (int i = 0; i < BLOCK_COUNT; ++i) {
            SetUpBlock(&blocks_, i);
            waveInPrepareHeader(g_recorder, &blocks_.headers[i], sizeof(WAVEHDR));
            waveInAddBuffer(g_recorder, &blocks_.headers[i], sizeof(WAVEHDR));
        }
        waveInStart(g_recorder);
        auto player = std::async(std::launch::async, [&] {
            SinkWriter writer("txsink", 8000);  // half a second in hand: unbroken on a busy machine
            writer.Write(pattern);
            writer.Drain();
        });
        gui::WaitUntil([] { return g_seen.size() >= 60; }, 5s);
        player.get();
    });
    waveInClose(g_recorder);

    ASSERT_GE(g_seen.size(), 60u);
    std::vector<Bytes> captured;
    for (std::size_t i = 0; i < g_seen.size(); ++i) {
        const Notification& n = g_seen[i];
        EXPECT_EQ(n.message, MM_WIM_DATA);
        EXPECT_EQ(n.header, &blocks_.headers[i % BLOCK_COUNT]) << "blocks out of order";
        EXPECT_EQ(n.recorded, static_cast<DWORD>(BLOCK_BYTES));
        captured.push_back(n.data);
    }
    EXPECT_EQ(HoldsInOrder(captured, pattern), "") << "the pattern did not come back byte for byte";
    const double interval =
        std::chrono::duration<double, std::milli>(g_seen.back().at - g_seen.front().at).count() /
        static_cast<double>(g_seen.size() - 1);
    std::printf("capture notification interval: %.2f ms\n", interval);
    EXPECT_NEAR(interval, 32.0, 3.0);
}

// Sound that comes while no block is added is gone: blocks added later hold what sounds from then
// on, none of what came before. The early second has been handed to the server whole, and the
// first 200 ms of the late one too, before the blocks are added.
TEST_F(AudioDevice, CaptureDiscardsSoundWhileNoBlockIsAdded)
{
    const Bytes early = TestPattern(16000, 4);
    const Bytes late = TestPattern(16000, 5);
    std::atomic<bool> lateStarted{false};
    HWAVEIN device = nullptr;
    RunWindow([&] {
        ASSERT_EQ(waveInOpen(&device, WAVE_MAPPER, &format_, reinterpret_cast<DWORD_PTR>(g_window),
                             0, CALLBACK_WINDOW),
                  MMSYSERR_NOERROR);
        waveInStart(device);
        auto player = std::async(std::launch::async, [&] {
            SinkWriter writer("txsink", 512);
            writer.Write(early);
            const auto leadIn = late.begin() + 200L * 16;  // 200 ms
            writer.Write(Bytes(late.begin(), leadIn));
            lateStarted = true;
            writer.Write(Bytes(leadIn, late.end()));
            writer.Drain();
        });
        gui::WaitUntil([&] { return lateStarted.load(); }, 5s);
        for (int i = 0; i < BLOCK_COUNT; ++i) {
            SetUpBlock(&blocks_, i);
            waveInPrepareHeader(device, &blocks_.headers[i], sizeof(WAVEHDR));
            waveInAddBuffer(device, &blocks_.headers[i], sizeof(WAVEHDR));
        }
        gui::WaitUntil([] { return g_seen.size() >= 3; }, 2s);  // three blocks, no refill
        player.get();
    });
    waveInClose(device);

    ASSERT_EQ(g_seen.size(), 3u);
    Bytes captured;
    for (const Notification& n : g_seen)
        captured.insert(captured.end(), n.data.begin(), n.data.end());
    // What was captured is the late second as it sounded, from some point into it: its stretches
    // in order, with nothing but silence between them (where the test's own player, which keeps
    // little in hand to sound on time, fell short on a busy machine).
    long from = 0;
    long first = -1;
    for (auto run = captured.begin(); run != captured.end();) {
        run = std::find_if(run, captured.end(), [](std::uint8_t b) { return b != 0xFF; });
        const auto end = std::find(run, captured.end(), std::uint8_t{0xFF});
        if (run == end)
            break;
        const auto at = std::search(late.begin() + from, late.end(), run, end);
        ASSERT_NE(at, late.end()) << "the blocks do not hold the late second as it sounded";
        if (first < 0)
            first = at - late.begin();
        from = (at - late.begin()) + (end - run);
        run = end;
    }
    EXPECT_GT(first, 0) << "the blocks hold the late second from its start: nothing was discarded";
    constexpr std::size_t kPiece = 64;
    for (std::size_t at = 0; at + kPiece <= early.size(); at += kPiece) {
        const Bytes piece(early.begin() + static_cast<long>(at), early.begin() + static_cast<long>(at + kPiece));
        ASSERT_LT(Find(captured, piece), 0) << "the blocks hold sound from " << at / 16
                                            << " ms into the early second, before they were added";
    }
}

TEST_F(AudioDevice, PlaybackPlaysWrittenBlocksExactlyInOrderAndReportsEachOnce)
{
    // A block of silence first: a sink that was idle takes a moment to start, while what was
    // written waits (and the device then drains the excess by playing a little faster). The
    // blocks are written a while after it has played, as a stream that starts.
    constexpr int kBlocks = 41;
    g_toPlay.push_back(Bytes(BLOCK_BYTES, 0xFF));
    for (std::uint32_t k = 1; k < kBlocks; ++k)
        g_toPlay.push_back(TestPattern(BLOCK_BYTES, 200 + k));
    std::vector<WAVEHDR*> written;
    reliability::MonitorRecorder monitor;
    ASSERT_TRUE(gui::WaitUntil([&] { return monitor.Size() >= reliability::kBlock; }, 5s))
        << "the sink's monitor gives nothing";
    RunWindow([&] {
        ASSERT_EQ(waveOutOpen(&g_player, WAVE_MAPPER, &format_, reinterpret_cast<DWORD_PTR>(g_window),
                              0, CALLBACK_WINDOW),
                  MMSYSERR_NOERROR);
        for (int i = 0; i < BLOCK_COUNT; ++i) {
            SetUpBlock(&blocks_, i);
            waveOutPrepareHeader(g_player, &blocks_.headers[i], sizeof(WAVEHDR));
            g_free.push_back(&blocks_.headers[i]);
        }
        // One block each 32 ms into a free block, from a thread of its own.
        std::thread writer([&written] {
            auto start = Clock::now();
            for (std::size_t k = 0; k < g_toPlay.size(); ++k) {
                if (k == 1) {  // once the silence has played, and a while after: a stream that starts
                    while (g_played == 0)
                        std::this_thread::sleep_for(1ms);
                    std::this_thread::sleep_for(300ms);
                    start = Clock::now() - 32ms;
                }
                std::this_thread::sleep_until(start + k * 32ms);
                WAVEHDR* header = nullptr;
                while (header == nullptr) {
                    {
                        const std::lock_guard lock(g_freeMutex);
                        if (!g_free.empty()) {
                            header = g_free.front();
                            g_free.pop_front();
                        }
                    }
                    if (header == nullptr)
                        std::this_thread::sleep_for(1ms);
                }
                std::memcpy(header->lpData, g_toPlay[k].data(), BLOCK_BYTES);
                written.push_back(header);
                waveOutWrite(g_player, header, sizeof(WAVEHDR));
            }
        });
        gui::WaitUntil([] { return g_seen.size() >= kBlocks; }, 6s);
        writer.join();
        gui::WaitUntil([] { return false; }, 100ms);  // nothing more is reported
    });
    waveOutClose(g_player);

    ASSERT_EQ(g_seen.size(), static_cast<std::size_t>(kBlocks)) << "one MM_WOM_DONE per block";
    for (std::size_t i = 0; i < g_seen.size(); ++i) {
        EXPECT_EQ(g_seen[i].message, MM_WOM_DONE);
        EXPECT_EQ(g_seen[i].header, written[i]) << "blocks reported out of the order written";
    }
    // Each block whole, in order, once; a busy machine may leave silence between two of them,
    // or starve the server so long that the device discards what it held (a tenth at most). A
    // writer woken late reads to the device as late blocks, and the blocks after may be played
    // at a steered rate: the same sound, stretched.
    // Each block is reported once the server has played it; the recorder hears it a moment later.
    const std::vector<Bytes> blocks(g_toPlay.begin() + 1, g_toPlay.end());
    gui::WaitUntil([&] { return FindLike(monitor.Recording(), blocks.back()) >= 0; }, 2s);
    EXPECT_EQ(PlaysInOrder(monitor.Recording(), blocks, blocks.size() / 10, blocks.size()), "");
}

} // namespace
