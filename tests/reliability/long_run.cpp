// A long run of both programs on one machine (a benchmark, not a test of the suite): sound played
// into txsink goes through orvel_tx, UDP on loopback and orvel_rx to rxsink, for as long as asked,
// while the latency from txsink to rxsink's monitor and the resident memory of both programs are
// written down once a minute.
//
//     tests/isolated.sh build-rel/tests/reliability/long_run [minutes]     (30 unless given)
//
// Each minute's line: pieces of the sound heard at rxsink and missed (a block lost on the way);
// the latency from the write into txsink returning to the sound read back from rxsink's monitor
// (by the wall clock, to within a block); the drift, how much later in the recording the sound
// now comes than at the start (by position in the two streams, to the sample: the growth of the
// latency); and VmRSS of both programs.
//
// orvel_rx runs as the built program. orvel_tx runs as this program started again with
// "--sender NODE": the sender's own WinMain, with Connect pressed on its window once with NODE
// typed, on Qt's offscreen platform.
#include "gui.h"
#include "process.h"
#include "pulse_server.h"
#include "reliability_support.h"
#include "udp.h"

#include "resource.h"
#include "sender.h"

#include <pulse/simple.h>

#include <QLineEdit>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unistd.h>
#include <utility>

namespace {

using namespace std::chrono_literals;
using namespace reliability;

constexpr std::size_t kStretch = 32 * kBlock;   // the sound's unit: 1.024 s
constexpr std::size_t kNeedleEvery = 1600;      // a needle every 100 ms of sound
constexpr std::size_t kNeedle = 64;

int RunSender(const char* node)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    InitCommonControls();
    gui::WhenDialogOpen([node] {
        gui::Type(IDC_NODENAME, node);
        gui::PressEnter();
    });
    return WinMain(nullptr, nullptr, const_cast<char*>(""), SW_SHOWDEFAULT);
}

// Stretch k of the sound played into txsink: a test pattern of its own, so every piece of it is
// unique over the whole run.
Bytes StretchOfSound(std::size_t k)
{
    return TestPattern(kStretch, static_cast<std::uint32_t>(k + 1));
}

// The sound at a position of the stream, and when its write into txsink returned (with one
// block in the stream's buffer, that is about 32 ms before txsink plays its end).
struct Needle {
    std::size_t position;
    Bytes bytes;
    Clock::time_point written;
};

class Microphone {
public:
    Microphone() : thread_(&Microphone::Run, this) {}
    ~Microphone()
    {
        stop_ = true;
        thread_.join();
    }
    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    std::deque<Needle> TakeNeedles()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(needles_, {});
    }

private:
    void Run()
    {
        const pa_sample_spec sampleSpec{PA_SAMPLE_ULAW, 16000, 1};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = kBlock;
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        int error = 0;
        pa_simple* stream = pa_simple_new(nullptr, "orvel-long-run", PA_STREAM_PLAYBACK, "txsink",
                                          "microphone", &sampleSpec, nullptr, &attr, &error);
        for (std::size_t k = 0; stream != nullptr && !stop_; ++k) {
            const Bytes sound = StretchOfSound(k);
            for (std::size_t at = 0; at < sound.size() && !stop_; at += kBlock) {
                if (pa_simple_write(stream, sound.data() + at, kBlock, &error) < 0) {
                    std::fprintf(stderr, "long_run: writing into txsink failed\n");
                    stop_ = true;
                    break;
                }
                const auto now = Clock::now();
                // A needle at the first write of every 100 ms of sound, timed by that write.
                if (at % kNeedleEvery < kBlock) {
                    std::lock_guard lock(mutex_);
                    needles_.push_back({k * kStretch + at,
                                        Bytes(sound.begin() + static_cast<long>(at),
                                              sound.begin() + static_cast<long>(at + kNeedle)),
                                        now});
                }
            }
        }
        if (stream != nullptr)
            pa_simple_free(stream);
    }

    std::mutex mutex_;
    std::deque<Needle> needles_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Minute {
    int found = 0, missed = 0;
    double latencySum = 0;
    long latencyMin = LONG_MAX, latencyMax = 0;
    long offsetFirst = 0, offsetLast = 0;  // recording position less stream position, bytes
};

int RunLongRun(int minutes)
{
    PulseServer server;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (UdpPortHeld(26002)) {
        std::fprintf(stderr, "long_run: port 26002 is taken\n");
        return 1;
    }
    Process receiver(BuiltProgram("orvel_rx/orvel_rx"));
    if (!WaitUntilUdpPortHeld(26002, 10000)) {
        std::fprintf(stderr, "long_run: orvel_rx did not start: %s\n", receiver.Stderr().c_str());
        return 1;
    }
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 0)
        return 1;
    Process sender(self, {"--sender", "127.0.0.1"});

    MonitorRecorder speaker;
    Microphone microphone;
    std::printf("minute  heard  missed  latency ms (mean min max)  drift ms  orvel_rx kB  "
                "orvel_tx kB\n");
    std::fflush(stdout);

    std::deque<Needle> pending;
    std::size_t searchFrom = 0;
    bool haveOffset = false;
    long firstOffset = 0;
    std::vector<Minute> report;
    long rxFirst = 0, txFirst = 0, rxLast = 0, txLast = 0;
    const auto start = Clock::now();
    for (int minute = 0; minute < minutes; ++minute) {
        Minute m;
        bool firstInMinute = true;
        const auto minuteEnd = start + std::chrono::minutes(minute + 1);
        while (Clock::now() < minuteEnd) {
            std::this_thread::sleep_for(1s);
            if (!receiver.Running() || !sender.Running()) {
                std::fprintf(stderr, "long_run: a program ended\n%s%s", receiver.Stderr().c_str(),
                             sender.Stderr().c_str());
                return 1;
            }
            for (Needle& n : microphone.TakeNeedles())
                pending.push_back(std::move(n));
            const Bytes held = speaker.Recording();
            const std::size_t heldFrom = speaker.Start();
            while (!pending.empty()) {
                const Needle& n = pending.front();
                const std::size_t from = std::max(searchFrom, heldFrom) - heldFrom;
                const auto it = std::search(held.begin() + static_cast<long>(from), held.end(),
                                            n.bytes.begin(), n.bytes.end());
                if (it == held.end()) {
                    if (Clock::now() - n.written < 3s)
                        break;  // may still come
                    ++m.missed;  // dropped on the way (a block lost whole or in part)
                    pending.pop_front();
                    continue;
                }
                const std::size_t at = heldFrom + static_cast<std::size_t>(it - held.begin());
                const long latency = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        speaker.HeardBy(at + kBlock - 1) - n.written).count());
                const long offset = static_cast<long>(at) - static_cast<long>(n.position);
                if (!haveOffset) {
                    firstOffset = offset;
                    haveOffset = true;
                }
                if (firstInMinute)
                    m.offsetFirst = offset;
                firstInMinute = false;
                m.offsetLast = offset;
                ++m.found;
                m.latencySum += static_cast<double>(latency);
                m.latencyMin = std::min(m.latencyMin, latency);
                m.latencyMax = std::max(m.latencyMax, latency);
                searchFrom = at + kNeedle;
                pending.pop_front();
            }
            speaker.Forget(searchFrom > 10 * kStretch ? searchFrom - 10 * kStretch : 0);
        }
        const long rx = ResidentKb(receiver.Pid());
        const long tx = ResidentKb(sender.Pid());
        if (minute == 0) {
            rxFirst = rx;
            txFirst = tx;
        }
        rxLast = rx;
        txLast = tx;
        report.push_back(m);
        std::printf("%6d  %5d  %6d  %8.1f %5ld %5ld  %8.1f  %11ld  %11ld\n", minute + 1, m.found,
                    m.missed, m.found > 0 ? m.latencySum / m.found : 0.0,
                    m.found > 0 ? m.latencyMin : 0, m.latencyMax,
                    static_cast<double>(m.offsetLast - firstOffset) / kBytesPerMs, rx, tx);
        std::fflush(stdout);
    }

    const Minute& first = report.front();
    const Minute& last = report.back();
    std::printf("\nlatency txsink to rxsink monitor, mean: %.1f ms in the first minute, %.1f ms "
                "in the last\n",
                first.found > 0 ? first.latencySum / first.found : 0.0,
                last.found > 0 ? last.latencySum / last.found : 0.0);
    std::printf("position drift of the sound over the run: %.1f ms\n",
                static_cast<double>(last.offsetLast - firstOffset) / kBytesPerMs);
    std::printf("VmRSS from the end of minute 1 to the end: orvel_rx %+ld kB (%ld kB), orvel_tx "
                "%+ld kB (%ld kB)\n",
                rxLast - rxFirst, rxLast, txLast - txFirst, txLast);
    sender.Signal(SIGTERM);
    receiver.Signal(SIGTERM);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--sender") == 0)
        return RunSender(argv[2]);
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 30;
    if (minutes < 1) {
        std::fprintf(stderr, "usage: long_run [minutes]\n");
        return 2;
    }
    return RunLongRun(minutes);
}
