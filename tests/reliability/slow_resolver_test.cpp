// orvel_tx's window in this process, in a network namespace of the test's own whose name server
// (127.0.0.1:53, as the test's own resolv.conf says) takes every query and never answers: a node
// name whose resolution times out, after one attempt of one second. Connect blocks the window
// until the resolver gives up; then a warning, and the window handles capture again.
#include "box_watcher.h"
#include "gui.h"
#include "netns.h"
#include "pulse_server.h"
#include "udp.h"

#include "resource.h"
#include "sender.h"

#include <QLineEdit>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SlowResolver, ConnectBlocksUntilTheLookupTimesOutThenWarnsAndCaptureGoesOn)
{
    // Alone in namespaces of our own, so that the silent name server slows no other test; one
    // attempt of one second, not the resolver's default of two of five.
    if (!EnterOwnNetworkNamespace() ||
        !UseResolverConfig("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"))
        GTEST_SKIP() << "cannot make network and mount namespaces here";
    PulseServer server;
    UdpCollector nameServerPort("127.0.0.1", 53);  // takes queries, answers none
    UdpCollector node("127.0.0.1", 26002);

    Clock::time_point pressed, warned;
    bool streamedBefore = false, streamedAfter = false;
    std::size_t sentWhileFailed = 0;
    gui::WhenDialogOpen([&] {
        gui::Type(IDC_NODENAME, "127.0.0.1");
        gui::PressEnter();
        streamedBefore = gui::WaitUntil([&] { return node.Count() >= 3; }, 3s);

        gui::Control<QLineEdit>(IDC_NODENAME)->clear();
        gui::Type(IDC_NODENAME, "slow-node.example");
        gui::ExpectProgramBox("gethostbyname failed", [&] {
            warned = Clock::now();
            gui::PressOk();
        });
        pressed = Clock::now();
        gui::PressEnter();  // returns once the lookup has given up and the box is closed
        std::size_t mark = node.Count();
        gui::WaitUntil([] { return false; }, 300ms);
        sentWhileFailed = node.Count() - mark;

        gui::Control<QLineEdit>(IDC_NODENAME)->clear();
        gui::Type(IDC_NODENAME, "127.0.0.1");
        gui::PressEnter();
        mark = node.Count();
        streamedAfter = gui::WaitUntil([&] { return node.Count() >= mark + 3; }, 3s);
        gui::PressEscape();
    });
    EXPECT_EQ(WinMain(nullptr, nullptr, const_cast<char*>(""), SW_SHOWDEFAULT), 0);
    if (g_waveIn != nullptr)
        waveInClose(g_waveIn);
    g_waveIn = nullptr;

    const auto blocked = std::chrono::duration_cast<std::chrono::milliseconds>(warned - pressed);
    std::printf("Connect to a name whose lookup times out blocked the window for %lld ms; the "
                "name server got %zu queries\n",
                static_cast<long long>(blocked.count()), nameServerPort.Count());
    RecordProperty("blocked_ms", std::to_string(blocked.count()));
    EXPECT_TRUE(streamedBefore);
    EXPECT_GT(nameServerPort.Count(), 0u) << "the lookup never reached the name server";
    EXPECT_GT(blocked, 900ms) << "the lookup did not wait for the name server";
    EXPECT_EQ(sentWhileFailed, 0u);
    EXPECT_TRUE(streamedAfter) << "the window did not handle capture after the lookup";
}

} // namespace
