// orvel_tx's window in this process, in a network namespace of the test's own whose name server
// (127.0.0.1:53, as resolv.conf says) takes every query and never answers: a node name whose
// resolution times out. Connect blocks the window until the resolver gives up; then a warning,
// and the window handles capture again.
#include "gui.h"
#include "netns.h"
#include "pulse_server.h"
#include "udp.h"

#include "resource.h"
#include "sender.h"

#include <QLineEdit>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The name server resolv.conf names, if it is a loopback address (as the test isolation makes it).
std::string LoopbackNameServer()
{
    std::ifstream conf("/etc/resolv.conf");
    std::string line;
    while (std::getline(conf, line)) {
        std::istringstream words(line);
        std::string key, address;
        if (words >> key >> address && key == "nameserver")
            return address.rfind("127.", 0) == 0 ? address : std::string();
    }
    return {};
}

TEST(SlowResolver, ConnectBlocksUntilTheLookupTimesOutThenWarnsAndCaptureGoesOn)
{
    const std::string nameServer = LoopbackNameServer();
    if (nameServer.empty())
        GTEST_SKIP() << "resolv.conf does not name a loopback name server (run in tests/isolated.sh)";
    // Alone in a namespace of our own, so that the silent name server slows no other test.
    if (!EnterOwnNetworkNamespace())
        GTEST_SKIP() << "cannot make a network namespace here";
    PulseServer server;
    UdpCollector nameServerPort(nameServer.c_str(), 53);  // takes queries, answers none
    UdpCollector node("127.0.0.1", 26002);

    std::vector<std::pair<std::string, std::string>> boxes;  // text, caption
    Clock::time_point pressed, warned;
    bool streamedBefore = false, streamedAfter = false;
    std::size_t sentWhileFailed = 0;
    gui::WhenDialogOpen([&] {
        gui::Type(IDC_NODENAME, "127.0.0.1");
        gui::PressEnter();
        streamedBefore = gui::WaitUntil([&] { return node.Count() >= 3; }, 3s);

        gui::Control<QLineEdit>(IDC_NODENAME)->clear();
        gui::Type(IDC_NODENAME, "slow-node.example");
        gui::When([] { return gui::OpenMessageBox() != nullptr; },
                  [&] {
                      warned = Clock::now();
                      QMessageBox* box = gui::OpenMessageBox();
                      boxes.emplace_back(gui::TextOf(box), gui::CaptionOf(box));
                      gui::PressOk();
                  },
                  60s);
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
        if (QMessageBox* other = gui::OpenMessageBox()) {
            boxes.emplace_back(gui::TextOf(other), gui::CaptionOf(other));
            gui::PressOk();
        }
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
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, "gethostbyname failed");
    EXPECT_EQ(boxes[0].second, "WARNING");
    EXPECT_GT(blocked, 1s) << "the lookup did not wait for the name server";
    EXPECT_EQ(sentWhileFailed, 0u);
    EXPECT_TRUE(streamedAfter) << "the window did not handle capture after the lookup";
}

} // namespace
