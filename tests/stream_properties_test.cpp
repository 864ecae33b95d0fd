// What the desktop's sound settings show of the real programs' streams: the properties the
// audio server lists for orvel_tx's record stream and orvel_rx's playback stream.
#include "process.h"
#include "pulse_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The block of `pactl list KIND` (sink-inputs or source-outputs) whose application.name is
// `application`, or "" when there is none (yet).
std::string StreamOf(const std::string& kind, const std::string& application)
{
    const std::string all = CommandOutput("pactl list " + kind + " 2>/dev/null");
    // The key ends with the closing quote, so a name that only begins with `application` does not
    // match.
    const std::string key = "application.name = \"" + application + "\"";
    std::size_t start = 0;
    // Blocks are parted by an empty line, so each search runs to the next "\n\n" and goes on two
    // characters later. The last block has no such end: `end` becomes the size, `start` passes it,
    // and the loop stops.
    while (start < all.size()) {
        std::size_t end = all.find("\n\n", start);
        if (end == std::string::npos)
            end = all.size();
        std::string block = all.substr(start, end - start);
        if (block.find(key) != std::string::npos)
            return block;
        start = end + 2;
    }
    return {};
}

// A program needs time to open its stream, so this asks up to 200 times with 50 ms between, about
// 10 s plus the time pactl takes. It returns "" if the stream never shows.
std::string WaitForStream(const std::string& kind, const std::string& application)
{
    std::string block;
    for (int i = 0; i < 200 && block.empty(); ++i) {
        block = StreamOf(kind, application);
        if (block.empty())
            std::this_thread::sleep_for(50ms);
    }
    return block;
}

struct Expected {
    const char* program;
    const char* kind;
    const char* applicationName;
    const char* mediaName;
};

// GoogleTest finds this by argument lookup and prints the program's name for a failing case
// instead of the struct's raw bytes.
void PrintTo(const Expected& e, std::ostream* os)
{
    *os << e.program;
}

class StreamProperties : public ::testing::TestWithParam<Expected> {
protected:
    // One server serves both cases: it starts before the first and goes after the last.
    static void SetUpTestSuite() { server_ = std::make_unique<PulseServer>(); }
    static void TearDownTestSuite() { server_.reset(); }
    static std::unique_ptr<PulseServer> server_;
};

std::unique_ptr<PulseServer> StreamProperties::server_;

TEST_P(StreamProperties, NameTheProgramItsIconAndWhatTheStreamCarries)
{
    const Expected& e = GetParam();
    std::unique_ptr<Process> program;
    // Compared as std::string, since == on two char pointers would compare addresses.
    if (std::string(e.program) == "orvel_rx") {
        program = StartReceiver();
        ASSERT_NE(program, nullptr);
    } else {
        program = std::make_unique<Process>(BuiltProgram("orvel_tx/orvel_tx"));
    }
    const std::string block = WaitForStream(e.kind, e.applicationName);
    ASSERT_FALSE(block.empty()) << "no stream of application \"" << e.applicationName << "\" in pactl list "
                                << e.kind << ":\n" << CommandOutput(std::string("pactl list ") + e.kind) << "\n"
                                << program->Stderr();
    const std::string program_name = e.program;
    // For orvel_tx the first line sought is application.id = "orvel_tx". The third entry starts
    // from a std::string because a literal and a char pointer cannot be added.
    for (const std::string& line :
         {"application.id = \"" + program_name + "\"", "application.icon_name = \"" + program_name + "\"",
          std::string("media.name = \"") + e.mediaName + "\""})
        EXPECT_NE(block.find(line), std::string::npos) << "no " << line << " in\n" << block;
    // Roles such as "phone" make the desktop pause or duck other sound while the stream runs.
    EXPECT_EQ(block.find("media.role"), std::string::npos) << block;

    if (program_name == "orvel_rx")
        StopReceiver(program);
}

// The last argument names each case after its program, so one ends in /orvel_tx and the other in
// /orvel_rx.
INSTANTIATE_TEST_SUITE_P(
    BothPrograms, StreamProperties,
    testing::Values(Expected{"orvel_tx", "source-outputs", "orvel sender", "Microphone, sent over the network"},
                    Expected{"orvel_rx", "sink-inputs", "orvel receiver", "Sound from the network"}),
    [](const testing::TestParamInfo<Expected>& info) { return std::string(info.param.program); });

} // namespace
