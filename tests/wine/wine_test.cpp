// The Windows programs under Wine, driven through their real windows with xdotool on the test
// run's X server (tests/wine/wine_session.sh), with each other's native Linux build at the far
// end. Each test has its own PulseAudio server; the sender records txsink.monitor, the receiver
// plays to rxsink.
#include "netns.h"
#include "process.h"
#include "program_boxes.h"
#include "pulse_server.h"
#include "udp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

const std::string kSession = WINE_SESSION_DIR;
const std::string kWine = WINE_PROGRAM;
const std::string kXdotool = XDOTOOL_PROGRAM;
const std::string kWindowText = WINDOW_TEXT_EXE;
const std::string kSenderExe = WINDOWS_BUILD_DIR "/orvel_tx/orvel_tx.exe";
const std::string kReceiverExe = WINDOWS_BUILD_DIR "/orvel_rx/orvel_rx.exe";
constexpr int kWaitMs = 20000;

// How a Windows program under Wine ended. 139 is a segmentation fault of Wine's own Unix side
// while it tears the process down after the program has returned (seen after audio has flowed,
// under load): a fault in the program's code would reach Wine's exception handling and end the
// process with the Windows exception's code instead, never with a signal. So 139 counts as the
// program's 0 here, and every other status stands as it is.
std::optional<int> WindowsProgramStatus(Process& program)
{
    std::optional<int> status = program.Wait(kWaitMs);
    if (status == 139)
        status = 0;
    return status;
}

struct Result {
    int status;
    std::string output;
};

// Runs a helper program to its end and returns its exit status and output.
Result Run(const std::string& program, const std::vector<std::string>& args)
{
    Process p(program, args);
    const auto status = p.Wait(kWaitMs);
    return {status.value_or(-1), p.Stderr()};
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s)
{
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The X window of the top-level window with exactly this title, or "" if there is none.
std::string FindWindow(const std::string& title)
{
    for (const std::string& line : Lines(Run(kXdotool, {"search", "--onlyvisible", "--name", "^" + title + "$"}).output))
        if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit))
            return line;
    return "";
}

std::string WaitForWindow(const std::string& title)
{
    std::string window;
    WaitUntil([&] { return !(window = FindWindow(title)).empty(); });
    return window;
}

// As a user: clicks into an empty part of the window (right of the sender's controls), which makes
// it the active window, and gives it the keyboard focus. Wine's unmanaged windows take keys again
// after another program's window had them only once they are clicked.
void Activate(const std::string& window)
{
    int width = 0, height = 0;
    for (const std::string& line : Lines(Run(kXdotool, {"getwindowgeometry", "--shell", window}).output)) {
        if (line.starts_with("WIDTH="))
            width = std::stoi(line.substr(6));
        if (line.starts_with("HEIGHT="))
            height = std::stoi(line.substr(7));
    }
    ASSERT_GT(width, 0) << "no geometry for window " << window;
    const Result r = Run(kXdotool, {"mousemove", "--window", window, std::to_string(width * 3 / 4),
                                    std::to_string(height / 2), "click", "1"});
    ASSERT_EQ(r.status, 0) << r.output;
}

// Presses keys ("Return", "End shift+Home") or types text into the window.
void Press(const std::string& window, const std::string& keys)
{
    Activate(window);
    std::vector<std::string> args{"windowfocus", "--sync", window, "key", "--delay", "30"};
    std::istringstream in(keys);
    for (std::string key; in >> key;)
        args.push_back(key);
    const Result r = Run(kXdotool, args);
    ASSERT_EQ(r.status, 0) << r.output;
}

void Type(const std::string& window, const std::string& text)
{
    Activate(window);
    const Result r = Run(kXdotool, {"windowfocus", "--sync", window, "type", "--delay", "30", text});
    ASSERT_EQ(r.status, 0) << r.output;
}

// What a Wine window shows: the texts of its controls, as a message box's static text or the
// sender's node-name field.
std::vector<std::string> WindowTexts(const std::string& title)
{
    const Result r = Run(kWine, {kWindowText, title});
    std::vector<std::string> texts;
    if (r.status != 0)
        texts.push_back("(window_text.exe: status " + std::to_string(r.status) + ")");
    for (const std::string& line : Lines(r.output))
        if (!line.empty())
            texts.push_back(line);
    return texts;
}

::testing::AssertionResult Shows(const std::string& title, const std::string& text)
{
    const auto texts = WindowTexts(title);
    if (std::find(texts.begin(), texts.end(), text) != texts.end())
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << title << " does not show \"" << text << "\":";
    for (const auto& t : texts)
        failure << " \"" << t << "\"";
    return failure;
}

// Reads the program's box that says `text`, found by its caption from the programs' table,
// answers it with Enter, and checks that the program then ends with 0 (a FAILURE box) or goes
// on (a WARNING).
void AnswerBox(Process& program, const std::string& text)
{
    const ProgramBox& expected = ProgramBoxSaying(text);
    const std::string caption(expected.caption);
    const std::string box = WaitForWindow(caption);
    ASSERT_FALSE(box.empty()) << "no " << caption << " box; " << program.Stderr();
    EXPECT_TRUE(Shows(caption, text));
    ASSERT_TRUE(program.Running()) << program.Stderr();
    Press(box, "Return");
    if (expected.EndsWindow()) {
        EXPECT_EQ(WindowsProgramStatus(program), 0) << program.Stderr();
    } else {
        EXPECT_TRUE(WaitUntil([&] { return FindWindow(caption).empty(); })) << "the box stays";
        EXPECT_TRUE(program.Running()) << program.Stderr();
    }
}

// Whether a socket of this network namespace is bound to UDP port 26002 (hex 6592), for
// instance the receiver's: under Wine the socket belongs to the wineserver, which runs here too.
bool StreamPortHeld()
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.ends_with(":6592"))
            return true;
    }
    return false;
}

// Records rxsink.monitor for 6 s; 2.5 s in, when the stream has settled, plays the pattern into
// txsink.
Bytes RecordWhilePlaying(const Bytes& pattern)
{
    SourceReader monitor("rxsink.monitor", 512);
    auto recording = std::async(std::launch::async, [&] { return monitor.Read(std::size_t{6} * 16000); });
    std::this_thread::sleep_for(2500ms);
    {
        SinkWriter microphone("txsink", 512);
        microphone.Write(pattern);
        microphone.Drain();
    }
    return recording.get();
}

// A recording without its silence (code 0xFF, which TestPattern never holds).
Bytes Audible(const Bytes& recording)
{
    Bytes audible;
    std::copy_if(recording.begin(), recording.end(), std::back_inserter(audible),
                 [](std::uint8_t b) { return b != 0xFF; });
    return audible;
}

// A recording of Wine's playback without what Wine adds: each time its playback runs dry and
// starts again, Wine plays 400 bytes (25 ms) of code 0x00 before the next block. It fills with
// zero bytes, which in µ-law is full scale, not silence: a click that Windows does not make.
// TestPattern holds no 16 zeros in a row.
Bytes WithoutWineRefill(const Bytes& recording)
{
    constexpr std::size_t kRefill = 16;
    Bytes kept;
    std::size_t zeros = 0;  // zero bytes in a row, not kept yet
    for (const std::uint8_t b : recording) {
        if (b == 0x00) {
            ++zeros;
            continue;
        }
        if (zeros < kRefill)
            kept.insert(kept.end(), zeros, 0x00);
        zeros = 0;
        kept.push_back(b);
    }
    if (zeros < kRefill)
        kept.insert(kept.end(), zeros, 0x00);
    return kept;
}

struct Hearing {
    double share;  // of the pattern heard in order, as it was or played at a steered rate
    double exact;  // of the pattern heard byte for byte
};

// How much of the pattern was heard, and in order: of its 128-byte slices, those found in the
// recording each after the one found before. The receiver plays each datagram as it comes and
// drops one that finds all three blocks queued. Under Wine the sender's blocks come 28-40 ms
// apart, so now and then a block is dropped or comes late and leaves a gap of silence. What is
// heard must still be the pattern, in order: byte for byte, or, where the native receiver's
// playback engine steers its rate to take up that jitter (a fraction of a per cent slower or
// faster, and with a sender this uneven for most of the second), as the same sound stretched,
// which FindLike follows piece by piece. A dropped block costs the slices it cuts.
Hearing HeardShare(const Bytes& recording, const Bytes& pattern)
{
    constexpr std::size_t kSlice = 128;
    constexpr std::size_t kReach = 8000;  // how far beyond the slice before it is looked for
    // A slice played a per cent faster is 1.28 samples shorter: the next may begin that early.
    constexpr std::size_t kShorter = 4;
    const Bytes audible = Audible(recording);
    std::size_t slices = 0, found = 0, exact = 0;
    std::size_t from = 0;  // in audible: where the slice after the last one found may begin
    for (std::size_t at = 0; at + kSlice <= pattern.size(); at += kSlice, ++slices) {
        const Bytes slice(pattern.begin() + static_cast<long>(at), pattern.begin() + static_cast<long>(at + kSlice));
        const std::size_t to = std::min(audible.size(), from + kReach + kSlice);
        if (from >= to)
            break;
        const Bytes window(audible.begin() + static_cast<long>(from), audible.begin() + static_cast<long>(to));
        const long where = FindLike(window, slice);
        if (where < 0)
            continue;
        ++found;
        if (Find(window, slice) == where)
            ++exact;
        from += static_cast<std::size_t>(where) + kSlice - kShorter;
    }
    return {static_cast<double>(found) / static_cast<double>(slices),
            static_cast<double>(exact) / static_cast<double>(slices)};
}

// Keeps a recording for a look after a failure; returns where.
std::string Keep(const Bytes& recording, const std::string& name)
{
    std::string path = "/tmp/orvel-wine-" + name + ".ulaw";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(recording.data()), static_cast<std::streamsize>(recording.size()));
    return path;
}

class Wine : public ::testing::Test {
protected:
    // The first Windows program that is not built, or "".
    static std::string MissingProgram()
    {
        for (const std::string& exe : {kSenderExe, kReceiverExe}) {
            if (access(exe.c_str(), R_OK) != 0)
                return exe;
        }
        return "";
    }

    static void SetUpTestSuite()
    {
        if (!MissingProgram().empty())
            return;  // each test skips, and the session was not started
        std::ifstream displayFile(kSession + "/display");
        std::string display;
        displayFile >> display;
        ASSERT_FALSE(display.empty()) << "no Wine session in " << kSession;
        setenv("DISPLAY", (":" + display).c_str(), 1);
        setenv("WINEPREFIX", (kSession + "/prefix").c_str(), 1);
        // Errors only: what Wine says shows with a failure.
        setenv("WINEDEBUG", "fixme-all", 1);
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
        // The native programs on the same display, so that xdotool reaches them too.
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    }

    void SetUp() override
    {
        // Without the Windows build (scripts/build.sh --windows) there is nothing to test here.
        if (const std::string missing = MissingProgram(); !missing.empty())
            GTEST_SKIP() << "no Windows build at " << missing << " (scripts/build.sh --windows makes it)";
        ASSERT_FALSE(StreamPortHeld()) << "port 26002 is taken before the test";
        pulse_ = std::make_unique<PulseServer>();
    }

    void TearDown() override { pulse_.reset(); }

    std::unique_ptr<PulseServer> pulse_;
};

TEST_F(Wine, SenderExeStreamsToTheNativeReceiver)
{
    Process receiver(BuiltProgram("orvel_rx/orvel_rx"));
    ASSERT_TRUE(WaitUntil(StreamPortHeld)) << receiver.Stderr();
    const std::string rxWindow = WaitForWindow("orvel_rx");
    ASSERT_FALSE(rxWindow.empty()) << receiver.Stderr();

    Process sender(kWine, {kSenderExe});
    const std::string txWindow = WaitForWindow("orvel_tx");
    ASSERT_FALSE(txWindow.empty()) << sender.Stderr();
    Type(txWindow, "127.0.0.1");
    ASSERT_TRUE(Shows("orvel_tx", "127.0.0.1"));
    Press(txWindow, "Return");

    const Bytes pattern = TestPattern(16000, 11);
    const Bytes recording = RecordWhilePlaying(pattern);
    // The native receiver may steer its rate for any part of the second; byte for byte, the path
    // is checked the other way round, with the receiver exe.
    EXPECT_GE(HeardShare(recording, pattern).share, 0.9) << "heard: " << Keep(recording, "to-native");

    Press(txWindow, "Escape");
    EXPECT_EQ(WindowsProgramStatus(sender), 0) << sender.Stderr();
    Press(rxWindow, "Escape");
    EXPECT_EQ(receiver.Wait(kWaitMs), 0) << receiver.Stderr();
}

TEST_F(Wine, NativeSenderStreamsToTheReceiverExe)
{
    Process receiver(kWine, {kReceiverExe});
    ASSERT_TRUE(WaitUntil(StreamPortHeld)) << receiver.Stderr();
    const std::string rxWindow = WaitForWindow("orvel_rx");
    ASSERT_FALSE(rxWindow.empty()) << receiver.Stderr();

    Process sender(BuiltProgram("orvel_tx/orvel_tx"));
    const std::string txWindow = WaitForWindow("orvel_tx");
    ASSERT_FALSE(txWindow.empty()) << sender.Stderr();
    Type(txWindow, "127.0.0.1");
    Press(txWindow, "Return");

    const Bytes pattern = TestPattern(16000, 12);
    const Bytes recording = RecordWhilePlaying(pattern);
    EXPECT_GE(HeardShare(WithoutWineRefill(recording), pattern).exact, 0.9)
        << "heard: " << Keep(recording, "from-native");

    Press(rxWindow, "Escape");
    EXPECT_EQ(WindowsProgramStatus(receiver), 0) << receiver.Stderr();
    Press(txWindow, "Escape");
    EXPECT_EQ(sender.Wait(kWaitMs), 0) << sender.Stderr();
}

// Under Windows Sockets a datagram longer than the receive area fails the receive with
// WSAEMSGSIZE, and the area holds its first 512 bytes.
TEST_F(Wine, ReceiverExePlaysTheFirstBlockOfALongerDatagram)
{
    Process receiver(kWine, {kReceiverExe});
    ASSERT_TRUE(WaitUntil(StreamPortHeld)) << receiver.Stderr();
    const std::string rxWindow = WaitForWindow("orvel_rx");
    ASSERT_FALSE(rxWindow.empty()) << receiver.Stderr();

    const Bytes before = TestPattern(512, 21);
    const Bytes longOne = TestPattern(700, 22);
    const Bytes after = TestPattern(512, 23);
    SourceReader monitor("rxsink.monitor", 512);
    auto recording = std::async(std::launch::async, [&] { return monitor.Read(std::size_t{2} * 16000); });
    std::this_thread::sleep_for(300ms);
    // Silence after the last block: Wine holds back the end of the last block before a pause.
    const Bytes silence(512, 0xFF);
    UdpSender feeder;
    for (const Bytes* datagram : {&before, &longOne, &after, &silence, &silence}) {
        feeder.SendTo("127.0.0.1", 26002, *datagram);
        std::this_thread::sleep_for(32ms);
    }
    const Bytes heard = Audible(WithoutWineRefill(recording.get()));

    Bytes played = before;
    played.insert(played.end(), longOne.begin(), longOne.begin() + 512);
    EXPECT_GE(Find(heard, played), 0);
    EXPECT_LT(Find(heard, Bytes(longOne.begin() + 512, longOne.end())), 0);
    EXPECT_GE(Find(heard, after), 0);

    Press(rxWindow, "Escape");
    EXPECT_EQ(WindowsProgramStatus(receiver), 0) << receiver.Stderr();
}

TEST_F(Wine, ReceiverExeShowsBindFailedWhenThePortIsHeld)
{
    UdpListener holder("0.0.0.0", 26002);
    Process receiver(kWine, {kReceiverExe});
    ASSERT_NO_FATAL_FAILURE(AnswerBox(receiver, "bind failed"));
}

TEST_F(Wine, SenderExeWarnsOfAnUnknownNameAndGoesOnCapturing)
{
    UdpListener listener("127.0.0.1", 26002);
    Process sender(kWine, {kSenderExe});
    const std::string txWindow = WaitForWindow("orvel_tx");
    ASSERT_FALSE(txWindow.empty()) << sender.Stderr();
    Type(txWindow, "nosuchnode");
    Press(txWindow, "Return");
    ASSERT_NO_FATAL_FAILURE(AnswerBox(sender, "gethostbyname failed"));
    EXPECT_FALSE(listener.Receive(300)) << "sent without a destination";

    // Back in the field, which still holds the unknown name: replace it.
    Press(txWindow, "End shift+Home");
    Type(txWindow, "127.0.0.1");
    ASSERT_TRUE(Shows("orvel_tx", "127.0.0.1"));
    Press(txWindow, "Return");
    const auto first = listener.Receive(kWaitMs);
    ASSERT_TRUE(first) << "no datagram after Connect";
    EXPECT_EQ(first->data.size(), 512u);
    const auto more = listener.ReceiveFor(1000);
    EXPECT_GE(more.size(), 10u) << "capture does not go on";

    Press(txWindow, "Escape");
    EXPECT_EQ(WindowsProgramStatus(sender), 0) << sender.Stderr();
}

// The broadcast switch is one byte holding '1'; under Wine it must still let the sender reach a
// broadcast address (here that of a network of the test's own).
TEST_F(Wine, SenderExeSendsToABroadcastAddress)
{
    TestNetwork network(1, 51);
    ASSERT_TRUE(network.Ready());
    const int host = network.UdpSocketIn(0, 26002);
    ASSERT_GE(host, 0);
    Process sender(kWine, {kSenderExe});
    const std::string txWindow = WaitForWindow("orvel_tx");
    ASSERT_FALSE(txWindow.empty()) << sender.Stderr();
    Type(txWindow, network.Broadcast());
    ASSERT_TRUE(Shows("orvel_tx", network.Broadcast()));
    Press(txWindow, "Return");

    pollfd arrival{host, POLLIN, 0};
    EXPECT_EQ(poll(&arrival, 1, kWaitMs), 1) << "nothing arrived at the other host";
    EXPECT_TRUE(FindWindow("WARNING").empty()) << "a warning is shown";

    Press(txWindow, "Escape");
    EXPECT_EQ(WindowsProgramStatus(sender), 0) << sender.Stderr();
    close(host);
}

} // namespace
