// Both real programs starting, in child processes:
//  - under locales whose case rules are not ASCII's: in Turkish and Azerbaijani the upper case
//    of "i" is a dotted capital I, not "I", so a resource reader that folds case by the process's
//    locale no longer knows "#define". Each program must show its window under every locale. The
//    locales are built with localedef into a folder of the test's own (LOCPATH), so the machine
//    needs only their source data (the locales package);
//  - without a display (over ssh, say): each says so on stderr under its own name, and ends
//    with status 0.
#include "process.h"
#include "pulse_server.h"
#include "udp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>


namespace {

using namespace std::chrono_literals;

// Whether the condition holds within the time, looked at every 20 ms.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The sender's window is up once it records (it opens the microphone as its window is made).
bool SenderRecords()
{
    return CommandOutput("pactl list short source-outputs 2>/dev/null").find('\n') != std::string::npos;
}

// The receiver's once it holds the stream's port (bound as its window is made).
bool ReceiverListens() { return UdpPortHeld(26002); }

class EveryLocale : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server_ = std::make_unique<PulseServer>();
        char dir[] = "/tmp/orvel-locales-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        localeDir_ = dir;
        for (const char* name : {"tr_TR", "az_AZ"}) {
            const std::string command = std::string("localedef -i ") + name + " -f UTF-8 " + localeDir_ +
                                        "/" + name + ".UTF-8 2>&1";
            const std::string said = CommandOutput(command);
            ASSERT_TRUE(std::filesystem::exists(localeDir_ + "/" + name + ".UTF-8/LC_CTYPE"))
                << command << " made no locale (its source data is in the locales package, which "
                << "scripts/install-deps.sh installs): " << said;
        }
        previousLocPath_ = EnvOr("LOCPATH");
        previousLcAll_ = EnvOr("LC_ALL");
        setenv("LOCPATH", localeDir_.c_str(), 1);
    }

    static void TearDownTestSuite()
    {
        Restore("LOCPATH", previousLocPath_);
        Restore("LC_ALL", previousLcAll_);
        if (!localeDir_.empty())
            std::filesystem::remove_all(localeDir_);
        server_.reset();
    }

    static void Restore(const char* name, const std::string& value)
    {
        if (value.empty())
            unsetenv(name);
        else
            setenv(name, value.c_str(), 1);
    }

    static std::unique_ptr<PulseServer> server_;
    static std::string localeDir_;
    static std::string previousLocPath_;
    static std::string previousLcAll_;
};

std::unique_ptr<PulseServer> EveryLocale::server_;
std::string EveryLocale::localeDir_;
std::string EveryLocale::previousLocPath_;
std::string EveryLocale::previousLcAll_;

TEST_F(EveryLocale, BothProgramsShowTheirWindows)
{
    struct Program {
        const char* path;
        bool (*windowUp)();
    };
    const Program programs[] = {{"orvel_tx/orvel_tx", SenderRecords}, {"orvel_rx/orvel_rx", ReceiverListens}};
    for (const char* locale : {"C", "tr_TR.UTF-8", "az_AZ.UTF-8"}) {
        setenv("LC_ALL", locale, 1);
        if (std::string(locale) != "C") {
            // The locale is there, and the trap it is meant to be: its upper case of "i" is not
            // "I" (tr folds case byte by byte, as toupper does; without the locale it uses C's).
            ASSERT_EQ(CommandOutput("printf i | tr '[:lower:]' '[:upper:]'"), "i")
                << locale << " is not in " << localeDir_ << ", or its upper case of i is I";
        }
        for (const Program& program : programs) {
            SCOPED_TRACE(testing::Message() << program.path << " under LC_ALL=" << locale);
            ASSERT_FALSE(program.windowUp()) << "another program's window is still up";
            Process child(BuiltProgram(program.path));
            const bool up = WaitFor([&] { return program.windowUp() || !child.Running(); }, 20s) &&
                            program.windowUp();
            const std::string said = child.Stderr();
            EXPECT_TRUE(up) << (child.Running() ? "no window within 20 s" : "it ended without a window")
                            << "; it said: " << said;
            if (up) {
                EXPECT_TRUE(child.Running()) << "it ended; it said: " << said;
                EXPECT_EQ(said.find("DialogBoxParamA"), std::string::npos) << said;
                EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
            }
            child.Signal(SIGTERM);
            EXPECT_TRUE(child.Wait(10000).has_value()) << "still running after SIGTERM";
            EXPECT_TRUE(WaitFor([&] { return !program.windowUp(); }, 10s)) << "its stream stays after it ended";
        }
    }
}

TEST(NoDisplay, EachProgramSaysSoUnderItsOwnNameAndEndsWithZero)
{
    const std::string saved = EnvOr("QT_QPA_PLATFORM");
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    for (const char* name : {"orvel_tx", "orvel_rx"}) {
        SCOPED_TRACE(name);
        Process program(BuiltProgram(std::string(name) + "/" + name));
        const auto status = program.Wait(20000);
        ASSERT_TRUE(status.has_value()) << "still running without a display";
        EXPECT_EQ(*status, 0) << program.Stderr();
        const std::string said = program.Stderr();
        const std::string expected = std::string(name) + ": no display to open a window on";
        EXPECT_EQ(said.substr(0, expected.size()), expected) << "its first line names another program: " << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    if (!saved.empty())
        setenv("QT_QPA_PLATFORM", saved.c_str(), 1);
}

} // namespace
