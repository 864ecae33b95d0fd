// An audio server that accepts the connection and never answers (a hung server, a stale socket):
// the audio devices give up on opening within a few seconds, and the program shows its FAILURE
// box, as it does when there is no server at all. Built twice: with ORVEL_TEST_RECEIVER it runs
// orvel_rx in this process, else orvel_tx.
#include "box_watcher.h"
#include "gui.h"

#include "audio_link.h"

#ifdef ORVEL_TEST_RECEIVER
#include "receiver.h"
#else
#include "sender.h"
#endif

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Opening must give up well before the half minute a client waits on its own: a few seconds,
// and a loaded machine does not delay a timer by more than this.
constexpr auto kGivesUpWithin = 12s;

// A unix socket at PULSE_SERVER that accepts every connection and keeps it open, silent.
class SilentServer {
public:
    SilentServer()
    {
        char folder[] = "/tmp/orvel-silent-XXXXXX";
        if (mkdtemp(folder) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = folder;
        path_ = dir_ + "/native";
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
            listen(fd_, 16) < 0)
            throw std::runtime_error("the silent server cannot listen");
        previous_ = std::getenv("PULSE_SERVER") != nullptr ? std::getenv("PULSE_SERVER") : "";
        setenv("PULSE_SERVER", ("unix:" + path_).c_str(), 1);
        thread_ = std::thread([this] { Run(); });
    }
    ~SilentServer()
    {
        stop_ = true;
        thread_.join();
        for (int c : accepted_)
            close(c);
        close(fd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        setenv("PULSE_SERVER", previous_.c_str(), 1);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int Accepted() const { return acceptedCount_; }

private:
    void Run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) == 1) {
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    accepted_.push_back(c);
                    ++acceptedCount_;
                }
            }
        }
    }

    std::string dir_, path_, previous_;
    int fd_ = -1;
    std::vector<int> accepted_;  // the thread's own until it has ended
    std::atomic<int> acceptedCount_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(SilentServer, TheAudioDevicesGiveUpOpening)
{
    SilentServer server;
    WAVEFORMATEX format;
    FillStreamFormat(&format);

    const auto inStart = Clock::now();
    HWAVEIN in = nullptr;
    EXPECT_NE(waveInOpen(&in, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    const double inSeconds = SecondsSince(inStart);

    const auto outStart = Clock::now();
    HWAVEOUT out = nullptr;
    EXPECT_NE(waveOutOpen(&out, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    const double outSeconds = SecondsSince(outStart);

    EXPECT_GE(server.Accepted(), 2) << "the devices never reached the silent server";
    std::printf("waveInOpen gave up after %.2f s, waveOutOpen after %.2f s\n", inSeconds,
                outSeconds);
    EXPECT_LT(inSeconds, std::chrono::duration<double>(kGivesUpWithin).count())
        << "waveInOpen waited for a server that never answers";
    EXPECT_LT(outSeconds, std::chrono::duration<double>(kGivesUpWithin).count())
        << "waveOutOpen waited for a server that never answers";
}

TEST(SilentServer, TheProgramShowsItsFailureBoxAndEnds)
{
    SilentServer server;
#ifdef ORVEL_TEST_RECEIVER
    const std::string expected = "waveOutOpen failed";
#else
    const std::string expected = "waveInOpen failed";
#endif
    gui::ExpectProgramBox(expected);
    const auto start = Clock::now();
    EXPECT_EQ(WinMain(nullptr, nullptr, const_cast<char*>(""), SW_SHOWDEFAULT), 0);
    const double seconds = SecondsSince(start);
    EXPECT_LT(seconds, std::chrono::duration<double>(kGivesUpWithin).count())
        << "the program kept its window without a message for " << seconds << " s";
}

} // namespace
