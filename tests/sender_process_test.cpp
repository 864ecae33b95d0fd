// The real orvel_tx program in a child process.
#include "netns.h"
#include "process.h"
#include "pulse_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The record streams the server has, one line each.
std::string RecordStreams()
{
    std::string out;
    if (FILE* p = popen("pactl list short source-outputs 2>/dev/null", "r")) {
        char line[512];
        while (fgets(line, sizeof line, p) != nullptr)
            out += line;
        pclose(p);
    }
    return out;
}

class SenderProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Alone in a network namespace, so every UDP datagram sent in it is the sender's.
        ownNamespace_ = EnterOwnNetworkNamespace();
        server_ = std::make_unique<PulseServer>();
    }
    static void TearDownTestSuite() { server_.reset(); }

    static bool ownNamespace_;
    static std::unique_ptr<PulseServer> server_;
};

bool SenderProcess::ownNamespace_ = false;
std::unique_ptr<PulseServer> SenderProcess::server_;

TEST_F(SenderProcess, CapturesFromTheStartAndSendsNothingBeforeConnect)
{
    if (!ownNamespace_)
        GTEST_SKIP() << "cannot make a network namespace here";
    const long sentBefore = UdpDatagramsSent();
    Process sender(BuiltProgram("orvel_tx/orvel_tx"));
    bool capturing = false;
    for (int i = 0; i < 100 && !capturing; ++i) {
        std::this_thread::sleep_for(50ms);
        capturing = RecordStreams().find('\n') != std::string::npos;
    }
    EXPECT_TRUE(capturing) << "no record stream at the server; " << sender.Stderr();
    std::this_thread::sleep_for(1s);  // some 30 blocks captured and recycled
    EXPECT_TRUE(sender.Running()) << sender.Stderr();
    EXPECT_EQ(UdpDatagramsSent(), sentBefore);
}

TEST_F(SenderProcess, IgnoresItsArgumentsAndDoesNotHandThemToQt)
{
    // Qt would take "-platform" as its own option and fail on the unknown platform.
    Process sender(BuiltProgram("orvel_tx/orvel_tx"), {"-platform", "nosuchplatform", "--help"});
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(sender.Running()) << sender.Stderr();
}

TEST_F(SenderProcess, WithNoDisplayItSaysSoAndEndsWithZero)
{
    const std::string saved = EnvOr("QT_QPA_PLATFORM");
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    Process sender(BuiltProgram("orvel_tx/orvel_tx"));
    const auto status = sender.Wait(10000);
    if (!saved.empty())
        setenv("QT_QPA_PLATFORM", saved.c_str(), 1);
    ASSERT_TRUE(status.has_value()) << "still running without a display";
    EXPECT_EQ(*status, 0) << sender.Stderr();
    EXPECT_NE(sender.Stderr().find("display"), std::string::npos) << sender.Stderr();
}

} // namespace
