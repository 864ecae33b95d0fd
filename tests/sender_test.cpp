// orvel_tx in this process: its real window on the offscreen platform, real capture from the
// private PulseAudio server, real UDP. Calls that cannot be made to fail for real (WSAStartup,
// setsockopt, sendto) fail through the linker's --wrap seam below.
#include "box_watcher.h"
#include "gui.h"
#include "netns.h"
#include "pulse_server.h"
#include "udp.h"

#include "resource.h"
#include "sender.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <memory>
#include <sys/stat.h>
#include <thread>

// ---- The seam -------------------------------------------------------------------------------
namespace {
std::atomic<bool> g_failWsaStartup{false};
std::atomic<bool> g_failSetsockopt{false};
std::atomic<int> g_failSends{0};      // how many of the next sends fail
std::atomic<int> g_sendCalls{0};
} // namespace

extern "C" {
int __real_WSAStartup(WORD version, LPWSADATA data);
int __wrap_WSAStartup(WORD version, LPWSADATA data)
{
    return g_failWsaStartup ? 10091 /* WSASYSNOTREADY */ : __real_WSAStartup(version, data);
}
int __real_setsockopt(int s, int level, int name, const void* value, socklen_t length);
int __wrap_setsockopt(int s, int level, int name, const void* value, socklen_t length)
{
    if (g_failSetsockopt) {
        errno = ENOPROTOOPT;
        return -1;
    }
    return __real_setsockopt(s, level, name, value, length);
}
ssize_t __real_sendto(int s, const void* data, size_t length, int flags, const sockaddr* to,
                      socklen_t toLength);
ssize_t __wrap_sendto(int s, const void* data, size_t length, int flags, const sockaddr* to,
                      socklen_t toLength)
{
    ++g_sendCalls;
    if (g_failSends > 0) {
        --g_failSends;
        errno = ENETUNREACH;
        return -1;
    }
    return __real_sendto(s, data, length, flags, to, toLength);
}
}

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Runs the sender's WinMain, as the program does, and returns its result.
int RunSender()
{
    return WinMain(nullptr, nullptr, const_cast<char*>(""), SW_SHOWDEFAULT);
}

bool SocketIsOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// A socket of this process by its number and its inode, so that the number given again to a
// later socket does not pass for it.
struct SocketId {
    int fd = -1;
    ino_t inode = 0;
};

SocketId IdOf(int fd)
{
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0)
        return {};
    return {fd, status.st_ino};
}

bool IsOpen(const SocketId& socket)
{
    struct stat status {};
    return socket.fd >= 0 && fstat(socket.fd, &status) == 0 && S_ISSOCK(status.st_mode) &&
           status.st_ino == socket.inode;
}

// Lets the window run (capture notifications included) for a while.
void Pump(std::chrono::milliseconds time)
{
    gui::WaitUntil([] { return false; }, time);
}

// Lets the window run until `count` datagrams have arrived; false if they did not within 3 s.
bool PumpUntilCount(const UdpCollector& c, std::size_t count)
{
    return gui::WaitUntil([&] { return c.Count() >= count; }, 3s);
}

// Plays a test pattern into the sender's default source while it lives.
class Microphone {
public:
    explicit Microphone(std::size_t bytes, std::uint32_t seed = 1) : pattern_(TestPattern(bytes, seed))
    {
        // Half a second in hand, so that the test's own player keeps the sound unbroken on a
        // busy machine.
        player_ = std::async(std::launch::async, [this] {
            SinkWriter writer("txsink", 8000);
            writer.Write(pattern_);
            writer.Drain();
        });
    }
    ~Microphone() { player_.wait(); }
    const Bytes& Pattern() const { return pattern_; }

private:
    Bytes pattern_;
    std::future<void> player_;
};

class Sender : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<PulseServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    void TearDown() override
    {
        g_failWsaStartup = false;
        g_failSetsockopt = false;
        g_failSends = 0;
        // The program never closes its device; a test must, before the next run reuses the
        // blocks.
        if (g_waveIn != nullptr)
            waveInClose(g_waveIn);
        g_waveIn = nullptr;
        if (g_sendSocket != INVALID_SOCKET && SocketIsOpen(g_sendSocket))
            closesocket(g_sendSocket);
        g_sendSocket = INVALID_SOCKET;
        std::memset(&g_destination, 0, sizeof g_destination);
    }

    // Types a node name and presses Enter (Connect is the default button).
    static void ConnectTo(std::string_view node)
    {
        auto* field = gui::Control<QLineEdit>(IDC_NODENAME);
        ASSERT_NE(field, nullptr);
        field->clear();
        gui::Type(IDC_NODENAME, node);
        gui::PressEnter();
    }

    static std::unique_ptr<PulseServer> server_;
};

std::unique_ptr<PulseServer> Sender::server_;

// ---- Start-up and Cancel --------------------------------------------------------------------

TEST_F(Sender, StartUpFailuresShowTheirBoxAndEndTheProgram)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* text;
    };
    const std::string realServer = EnvOr("PULSE_SERVER");
    const Case cases[] = {
        {"socket service", [] { g_failWsaStartup = true; }, "WSAStartup failed"},
        {"no audio server", [] { setenv("PULSE_SERVER", "unix:/nonexistent/pulse", 1); },
         "waveInOpen failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        bool dialogShowed = false;
        gui::ExpectProgramBox(c.text, [&] {
            dialogShowed = gui::OpenDialog() != nullptr;
            gui::PressOk();
        });
        EXPECT_EQ(RunSender(), 0);
        EXPECT_FALSE(dialogShowed) << "the window showed although it could not start";
        g_failWsaStartup = false;
        setenv("PULSE_SERVER", realServer.c_str(), 1);
        g_waveIn = nullptr;
    }
}

TEST_F(Sender, EscapeAndTheCloseBoxEndTheProgram)
{
    for (auto cancel : {gui::PressEscape, gui::PressCloseBox}) {
        gui::WhenDialogOpen(cancel);
        EXPECT_EQ(RunSender(), 0);
        TearDown();
    }
}

TEST_F(Sender, CancelClosesTheSocket)
{
    UdpCollector listener("127.0.0.1");
    SocketId socketAtCancel;
    gui::WhenDialogOpen([&] {
        ConnectTo("127.0.0.1");
        socketAtCancel = IdOf(g_sendSocket);
        gui::PressEscape();
    });
    EXPECT_EQ(RunSender(), 0);
    EXPECT_GE(socketAtCancel.fd, 0);
    EXPECT_FALSE(IsOpen(socketAtCancel));
    g_sendSocket = INVALID_SOCKET;
}

// Only a command with notification code 0 counts (a click, Enter, Escape, the close box): the
// window goes on and connects nowhere when the same numbers come with another code, and every
// other command is ignored.
TEST_F(Sender, CommandsCountOnlyWithNotificationCodeZero)
{
    struct Case {
        const char* name;
        WPARAM command;
    };
    const Case cases[] = {
        {"Cancel with notification code 1", MAKEWPARAM(IDCANCEL, 1)},
        {"Connect with notification code 1", MAKEWPARAM(IDC_CONNECT, 1)},
        {"OK", MAKEWPARAM(IDOK, BN_CLICKED)},
    };
    UdpCollector listener("127.0.0.1");
    std::vector<std::string> taken;
    gui::WhenDialogOpen([&] {
        gui::Type(IDC_NODENAME, "127.0.0.1");  // where a Connect would go
        const HWND window = gui::OpenDialogHandle();
        for (const Case& c : cases) {
            PostMessageA(window, WM_COMMAND, c.command, 0);
            bool handled = false;  // posted after the command, so it runs after it
            gui::Post([&] { handled = true; });
            gui::WaitUntil([&] { return handled; });
            if (gui::WindowEnded(window) || g_sendSocket != INVALID_SOCKET)
                taken.emplace_back(c.name);
            if (gui::WindowEnded(window))
                return;
        }
        gui::PressEscape();
    });
    EXPECT_EQ(RunSender(), 0);
    EXPECT_TRUE(taken.empty()) << "taken as a command: " << taken.front();
    EXPECT_EQ(listener.Count(), 0u);
}

// ---- Connect and forwarding -----------------------------------------------------------------

TEST_F(Sender, StreamsWhatItCapturesToTheNodeOneBlockPerDatagram)
{
    UdpCollector listener("127.0.0.1");
    std::unique_ptr<Microphone> microphone;
    gui::WhenDialogOpen([&] {
        ConnectTo("127.0.0.1");
        microphone = std::make_unique<Microphone>(16000 * 2, 5);  // 2 s of sound
        Pump(2600ms);
        gui::PressEscape();
    });
    EXPECT_EQ(RunSender(), 0);
    microphone.reset();

    const std::vector<Datagram> got = listener.All();
    ASSERT_GT(got.size(), 40u);
    std::vector<Bytes> blocks;
    for (const Datagram& d : got) {
        ASSERT_EQ(d.data.size(), 512u);
        blocks.push_back(d.data);
    }
    EXPECT_EQ(HoldsInOrder(blocks, TestPattern(std::size_t{16000} * 2, 5)), "")
        << "the captured sound did not arrive byte for byte";

    // One datagram per captured block: 31.25 a second.
    const double seconds =
        std::chrono::duration<double>(got.back().arrived - got.front().arrived).count();
    const double rate = static_cast<double>(got.size() - 1) / seconds;
    RecordProperty("datagrams_per_second", std::to_string(rate));
    std::printf("datagrams per second: %.2f\n", rate);
    EXPECT_NEAR(rate, 31.25, 2.0);
}

// The datagram is the whole block, whatever the header says was recorded: a block as the device
// reports it, posted by the test, whose header says 100 bytes. (It was never prepared, so giving
// it back to capture is refused.)
TEST_F(Sender, SendsTheWholeBlockWhateverTheHeaderSaysWasRecorded)
{
    Bytes data = TestPattern(512, 21);
    WAVEHDR header{};
    header.lpData = reinterpret_cast<char*>(data.data());
    header.dwBufferLength = 512;
    header.dwBytesRecorded = 100;
    const Bytes head(data.begin(), data.begin() + 100);
    const auto ours = [&](const Datagram& d) {
        return d.data.size() >= head.size() && std::equal(head.begin(), head.end(), d.data.begin());
    };
    const auto sent = [&](const UdpCollector& listener) {
        const std::vector<Datagram> all = listener.All();
        return std::find_if(all.begin(), all.end(), ours) != all.end();
    };
    UdpCollector listener("127.0.0.1");
    gui::WhenDialogOpen([&] {
        ConnectTo("127.0.0.1");
        PumpUntilCount(listener, 1);
        PostMessageA(gui::OpenDialogHandle(), MM_WIM_DATA, reinterpret_cast<WPARAM>(g_waveIn),
                     reinterpret_cast<LPARAM>(&header));
        gui::WaitUntil([&] { return sent(listener); }, 3s);
        gui::PressEscape();
    });
    EXPECT_EQ(RunSender(), 0);
    const std::vector<Datagram> all = listener.All();
    const auto found = std::find_if(all.begin(), all.end(), ours);
    ASSERT_NE(found, all.end()) << "the block was not sent";
    ASSERT_EQ(found->data.size(), 512u) << "the datagram is not the whole block";
    EXPECT_EQ(found->data, data);
}

// Each Connect closes the socket of the one before (20 Connects leave one socket, not 20) and
// the stream goes on from a new source port.
TEST_F(Sender, ConnectingAgainClosesTheEarlierSocketAndGoesOnFromANewSourcePort)
{
    constexpr int kConnects = 20;
    UdpCollector listener("127.0.0.1");
    std::vector<Datagram> first, last;
    std::vector<SocketId> sockets;
    int earlierStillOpen = 0;
    bool lastOpen = false;
    gui::WhenDialogOpen([&] {
        ConnectTo("127.0.0.1");
        PumpUntilCount(listener, 3);
        first = listener.All();
        sockets.push_back(IdOf(g_sendSocket));
        for (int i = 1; i < kConnects; ++i) {
            gui::Control<QPushButton>(IDC_CONNECT)->click();  // the same name again, by the button
            sockets.push_back(IdOf(g_sendSocket));
        }
        earlierStillOpen = static_cast<int>(std::count_if(sockets.begin(), sockets.end() - 1, IsOpen));
        lastOpen = IsOpen(sockets.back());
        const std::size_t mark = listener.Count();
        PumpUntilCount(listener, mark + 3);
        last = listener.Since(mark);
        gui::PressEscape();
    });
    EXPECT_EQ(RunSender(), 0);
    EXPECT_EQ(earlierStillOpen, 0) << earlierStillOpen << " of the " << kConnects - 1
                                   << " sockets of earlier Connects are still open";
    EXPECT_TRUE(lastOpen);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(last.empty());
    EXPECT_NE(first.back().from.sin_port, last.back().from.sin_port);
    EXPECT_EQ(last.back().data.size(), 512u);
}

TEST_F(Sender, AnUnresolvableNameStopsTheStreamWithOneWarning)
{
    UdpCollector listener("127.0.0.1");
    std::size_t beforeCount = 0;
    std::vector<Datagram> after;
    gui::WhenDialogOpen([&] {
        ConnectTo("127.0.0.1");
        PumpUntilCount(listener, 2);
        beforeCount = listener.Count();
        gui::ExpectProgramBox("gethostbyname failed");
        ConnectTo("no-such-node.invalid");  // returns once the box is closed
        const std::size_t mark = listener.Count();
        Pump(500ms);
        after = listener.Since(mark);
        gui::PressEscape();
    });
    EXPECT_EQ(RunSender(), 0);
    EXPECT_GT(beforeCount, 0u);
    EXPECT_TRUE(after.empty()) << after.size() << " datagrams after the failed Connect";
    EXPECT_EQ(g_sendSocket, INVALID_SOCKET);
}

// What a user may type: each is a warning or a working connection, never a crash, and the window
// goes on handling capture afterwards.
TEST_F(Sender, NodeNamesAUserMayType)
{
    struct Case {
        std::string name;
        bool resolves;
    };
    const Case cases[] = {
        {"", false},
        {"::1", false},                              // IPv6: not an IPv4 host
        {"n\xe4me-\xfc.invalid", false},             // not ASCII
        {"$(touch /tmp/orvel-pwned); `ls` | && ;", false},
        {std::string(200, 'a'), false},              // more than fits the field
        {"localhost", true},
        {"127.0.0.1", true},
        {"127.1", true},                             // a short form of a dotted address
    };
    UdpCollector listener("127.0.0.1");
    for (const Case& c : cases) {
        SCOPED_TRACE("node name \"" + c.name + "\"");
        bool connected = false;
        bool stillCapturing = false;
        if (!c.resolves)
            gui::ExpectProgramBox("gethostbyname failed");
        gui::WhenDialogOpen([&] {
            ConnectTo(c.name);  // returns once a box is closed
            // A name that resolves streams at once; for one that does not, the box has said so,
            // and no socket is left to send with.
            connected = c.resolves ? PumpUntilCount(listener, listener.Count() + 1)
                                   : g_sendSocket != INVALID_SOCKET;
            // Capture goes on: a working Connect afterwards streams at once.
            ConnectTo("127.0.0.1");
            stillCapturing = PumpUntilCount(listener, listener.Count() + 1);
            gui::PressEscape();
        });
        EXPECT_EQ(RunSender(), 0);
        EXPECT_EQ(connected, c.resolves);
        EXPECT_TRUE(stillCapturing);
        EXPECT_NE(access("/tmp/orvel-pwned", F_OK), 0) << "a node name ran a command";
        TearDown();
    }
}

TEST_F(Sender, BroadcastReachesEveryHostOfTheNetwork)
{
    TestNetwork network(2, 41);
    if (!network.Ready())
        GTEST_SKIP() << "cannot make test hosts in network namespaces here";
    const int a = network.UdpSocketIn(0, 26002);
    const int b = network.UdpSocketIn(1, 26002);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    UdpCollector hostA(a), hostB(b);
    gui::WhenDialogOpen([&] {
        ConnectTo(network.Broadcast());
        gui::WaitUntil([&] { return hostA.Count() >= 3 && hostB.Count() >= 3; }, 3s);
        gui::PressEscape();
    });
    EXPECT_EQ(RunSender(), 0);
    ASSERT_GE(hostA.Count(), 3u);
    ASSERT_GE(hostB.Count(), 3u);
    EXPECT_EQ(hostA.All().front().data.size(), 512u);
    EXPECT_EQ(hostB.All().front().data.size(), 512u);
}

// ---- Failures along the way, through the seam -------------------------------------------------

TEST_F(Sender, WhenBroadcastIsRefusedBlocksGoOnToTheEarlierDestination)
{
    UdpCollector earlier("127.0.0.1");
    UdpCollector typed("127.0.0.2");
    std::vector<Datagram> before, whileBoxOpen, afterwards;
    gui::WhenDialogOpen([&] {
        ConnectTo("127.0.0.1");
        PumpUntilCount(earlier, 2);
        before = earlier.All();
        g_failSetsockopt = true;
        gui::ExpectProgramBox("setsockopt failed", [&] {
            g_failSetsockopt = false;
            // The box is open: capture notifications are handled meanwhile, through the new
            // socket, to the destination as it stood.
            const std::size_t mark = earlier.Count();
            Pump(300ms);
            whileBoxOpen = earlier.Since(mark);
            gui::PressOk();
        });
        ConnectTo("127.0.0.2");
        const std::size_t mark = earlier.Count();
        Pump(300ms);
        afterwards = earlier.Since(mark);
        gui::PressEscape();
    });
    EXPECT_EQ(RunSender(), 0);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(whileBoxOpen.empty());
    EXPECT_NE(whileBoxOpen.front().from.sin_port, before.back().from.sin_port)
        << "not through the new socket";
    EXPECT_FALSE(afterwards.empty());
    EXPECT_EQ(typed.Count(), 0u);
}

// Three times over: each failed send closes the socket before its box shows, nothing is sent
// until the next Connect, and the block goes back to capture (with three blocks, capture would
// stop for good after the third failure otherwise).
TEST_F(Sender, AFailedSendClosesTheSocketStopsSendingUntilTheNextConnectAndCaptureGoesOn)
{
    struct Round {
        bool streamed = false;
        bool closedWhenBoxShowed = false;
        int callsWhileOpen = -1;
        std::size_t sentWhileOpen = 0;
        std::size_t sentAfterOk = 0;
    };
    std::vector<Round> rounds(3);
    bool streamsAfterwards = false;
    UdpCollector listener("127.0.0.1");
    gui::WhenDialogOpen([&] {
        for (Round& round : rounds) {
            ConnectTo("127.0.0.1");
            round.streamed = PumpUntilCount(listener, listener.Count() + 2);
            const SocketId socket = IdOf(g_sendSocket);
            bool boxClosed = false;
            gui::ExpectProgramBox("sendto failed", [&] {
                round.closedWhenBoxShowed = g_sendSocket == INVALID_SOCKET && !IsOpen(socket);
                const int calls = g_sendCalls;
                const std::size_t mark = listener.Count();
                Pump(200ms);  // notifications go on while the box is open
                round.callsWhileOpen = g_sendCalls - calls;
                round.sentWhileOpen = listener.Count() - mark;
                boxClosed = true;
                gui::PressOk();
            });
            g_failSends = 1;
            gui::WaitUntil([&] { return boxClosed; }, 3s);
            const std::size_t mark = listener.Count();
            Pump(200ms);
            round.sentAfterOk = listener.Count() - mark;
        }
        ConnectTo("127.0.0.1");
        streamsAfterwards = PumpUntilCount(listener, listener.Count() + 3);
        gui::PressEscape();
    });
    EXPECT_EQ(RunSender(), 0);
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        SCOPED_TRACE("failed send " + std::to_string(i + 1));
        const Round& round = rounds[i];
        EXPECT_TRUE(round.streamed);
        EXPECT_TRUE(round.closedWhenBoxShowed) << "the socket was still open when the box showed";
        EXPECT_EQ(round.callsWhileOpen, 0) << "sent without a socket";
        EXPECT_EQ(round.sentWhileOpen, 0u);
        EXPECT_EQ(round.sentAfterOk, 0u);
    }
    EXPECT_TRUE(streamsAfterwards) << "capture stopped after " << rounds.size() << " failed sends";
}

} // namespace
