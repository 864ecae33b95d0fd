// orvel_tx in this process: its real window on the offscreen platform, real capture from the
// private PulseAudio server, real UDP. Calls that cannot be made to fail for real (WSAStartup,
// setsockopt, sendto) fail through the linker's --wrap seam below.
#include "box_taker.h"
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

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <future>
#include <memory>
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

struct Box {
    std::string text, caption;
};

// Runs the sender's WinMain, as the program does, and returns its result.
int RunSender()
{
    return WinMain(nullptr, nullptr, const_cast<char*>(""), SW_SHOWDEFAULT);
}

bool SocketIsOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

bool BoxShows() { return gui::OpenMessageBox() != nullptr; }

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
        player_ = std::async(std::launch::async, [this] {
            SinkWriter writer("txsink", 512);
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

    // Closes the box that shows and records what it said.
    static std::function<void()> TakeBox(Box& box)
    {
        return [&box] {
            QMessageBox* open = gui::OpenMessageBox();
            box = {gui::TextOf(open), gui::CaptionOf(open)};
            gui::PressOk();
        };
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
        Box box;
        bool dialogShowed = false;
        gui::When(BoxShows, [&] {
            dialogShowed = gui::OpenDialog() != nullptr;
            TakeBox(box)();
        });
        EXPECT_EQ(RunSender(), 0);
        EXPECT_EQ(box.text, c.text);
        EXPECT_EQ(box.caption, "FAILURE");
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
    int socketAtCancel = INVALID_SOCKET;
    gui::WhenDialogOpen([&] {
        ConnectTo("127.0.0.1");
        socketAtCancel = g_sendSocket;
        gui::PressEscape();
    });
    EXPECT_EQ(RunSender(), 0);
    EXPECT_TRUE(socketAtCancel != INVALID_SOCKET);
    EXPECT_FALSE(SocketIsOpen(socketAtCancel));
    g_sendSocket = INVALID_SOCKET;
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
    Bytes stream;
    for (const Datagram& d : got) {
        ASSERT_EQ(d.data.size(), 512u);
        stream.insert(stream.end(), d.data.begin(), d.data.end());
    }
    EXPECT_GE(Find(stream, TestPattern(std::size_t{16000} * 2, 5)), 0)
        << "the captured sound did not arrive byte for byte";

    // One datagram per captured block: 31.25 a second.
    const double seconds =
        std::chrono::duration<double>(got.back().arrived - got.front().arrived).count();
    const double rate = static_cast<double>(got.size() - 1) / seconds;
    RecordProperty("datagrams_per_second", std::to_string(rate));
    std::printf("datagrams per second: %.2f\n", rate);
    EXPECT_NEAR(rate, 31.25, 2.0);
}

TEST_F(Sender, ConnectingAgainGoesOnFromANewSourcePort)
{
    UdpCollector listener("127.0.0.1");
    std::vector<Datagram> first, second;
    gui::WhenDialogOpen([&] {
        ConnectTo("127.0.0.1");
        PumpUntilCount(listener, 3);
        first = listener.All();
        gui::Control<QPushButton>(IDC_CONNECT)->click();  // the same name again, by the button
        const std::size_t mark = listener.Count();
        PumpUntilCount(listener, mark + 3);
        second = listener.Since(mark);
        gui::PressEscape();
    });
    EXPECT_EQ(RunSender(), 0);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first.back().from.sin_port, second.back().from.sin_port);
    EXPECT_EQ(second.back().data.size(), 512u);
}

TEST_F(Sender, AnUnresolvableNameStopsTheStreamWithOneWarning)
{
    UdpCollector listener("127.0.0.1");
    Box box;
    int boxes = 0;
    std::size_t beforeCount = 0;
    std::vector<Datagram> after;
    gui::WhenDialogOpen([&] {
        ConnectTo("127.0.0.1");
        PumpUntilCount(listener, 2);
        beforeCount = listener.Count();
        gui::When(BoxShows, [&] {
            ++boxes;
            TakeBox(box)();
        });
        ConnectTo("no-such-node.invalid");  // returns once the box is closed
        const std::size_t mark = listener.Count();
        Pump(500ms);
        after = listener.Since(mark);
        boxes += BoxShows() ? 1 : 0;
        gui::PressEscape();
    });
    EXPECT_EQ(RunSender(), 0);
    EXPECT_GT(beforeCount, 0u);
    EXPECT_EQ(box.text, "gethostbyname failed");
    EXPECT_EQ(box.caption, "WARNING");
    EXPECT_EQ(boxes, 1);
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
        BoxTaker boxes;
        bool arrived = false;
        bool stillCapturing = false;
        gui::WhenDialogOpen([&] {
            ConnectTo(c.name);
            std::size_t mark = listener.Count();
            arrived = PumpUntilCount(listener, mark + 1);
            // Capture goes on: a working Connect afterwards streams at once.
            ConnectTo("127.0.0.1");
            mark = listener.Count();
            stillCapturing = PumpUntilCount(listener, mark + 1);
            gui::PressEscape();
        });
        EXPECT_EQ(RunSender(), 0);
        if (c.resolves) {
            EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes.front().text;
            EXPECT_TRUE(arrived);
        } else {
            ASSERT_EQ(boxes.boxes.size(), 1u);
            EXPECT_EQ(boxes.boxes[0].text, "gethostbyname failed");
            EXPECT_EQ(boxes.boxes[0].caption, "WARNING");
            EXPECT_FALSE(arrived);
        }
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
    Box box;
    std::vector<Datagram> before, whileBoxOpen, afterwards;
    gui::WhenDialogOpen([&] {
        ConnectTo("127.0.0.1");
        PumpUntilCount(earlier, 2);
        before = earlier.All();
        g_failSetsockopt = true;
        gui::When(BoxShows, [&] {
            g_failSetsockopt = false;
            // The box is open: capture notifications are handled meanwhile, through the new
            // socket, to the destination as it stood.
            const std::size_t mark = earlier.Count();
            Pump(300ms);
            whileBoxOpen = earlier.Since(mark);
            TakeBox(box)();
        });
        ConnectTo("127.0.0.2");
        const std::size_t mark = earlier.Count();
        Pump(300ms);
        afterwards = earlier.Since(mark);
        gui::PressEscape();
    });
    EXPECT_EQ(RunSender(), 0);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(box.text, "setsockopt failed");
    EXPECT_EQ(box.caption, "WARNING");
    ASSERT_FALSE(whileBoxOpen.empty());
    EXPECT_NE(whileBoxOpen.front().from.sin_port, before.back().from.sin_port)
        << "not through the new socket";
    EXPECT_FALSE(afterwards.empty());
    EXPECT_EQ(typed.Count(), 0u);
}

TEST_F(Sender, AFailedSendStopsSendingUntilTheNextConnect)
{
    UdpCollector listener("127.0.0.1");
    Box box;
    int boxes = 0;
    int callsWhileOpen = -1;
    std::vector<Datagram> whileOpen, afterOk;
    bool reconnected = false;
    gui::WhenDialogOpen([&] {
        ConnectTo("127.0.0.1");
        PumpUntilCount(listener, 2);
        gui::When(BoxShows, [&] {
            ++boxes;
            const int calls = g_sendCalls;
            const std::size_t mark = listener.Count();
            Pump(300ms);  // notifications go on while the box is open
            callsWhileOpen = g_sendCalls - calls;
            whileOpen = listener.Since(mark);
            TakeBox(box)();
        });
        g_failSends = 1;
        gui::WaitUntil([&] { return boxes > 0; }, 3s);
        const std::size_t mark = listener.Count();
        Pump(300ms);
        afterOk = listener.Since(mark);
        boxes += BoxShows() ? 1 : 0;
        ConnectTo("127.0.0.1");
        reconnected = PumpUntilCount(listener, listener.Count() + 1);
        gui::PressEscape();
    });
    EXPECT_EQ(RunSender(), 0);
    EXPECT_EQ(box.text, "sendto failed");
    EXPECT_EQ(box.caption, "WARNING");
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(callsWhileOpen, 0) << "sent without a socket";
    EXPECT_TRUE(whileOpen.empty());
    EXPECT_TRUE(afterOk.empty());
    EXPECT_TRUE(reconnected);
}

} // namespace
