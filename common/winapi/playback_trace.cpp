/*
 * Writes a text trace of playback, a line per block arrival and a line per fill level report, when
 * ORVEL_PLAYBACK_TRACE names a file. Both calls take the one shared trace from Open() and return
 * at once where there is none. Arrived() prints the engine's last arrival and decision, so it has
 * to be called after the engine has handled that block.
 */
#include "playback_trace.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <unistd.h>

namespace playback_trace {

namespace {

using Clock = std::chrono::steady_clock;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

struct Trace {
    std::mutex mutex;
    std::unique_ptr<std::FILE, FileCloser> file;
    // Zero of the trace's time column, set when Open() first gets past the check of the variable.
    Clock::time_point start = Clock::now();
};

// Opened on first use; nullptr where no trace is asked for or the file cannot be written.
Trace* Open()
{
    // The initialiser runs once, even when threads race to the first call, so a failed open is
    // remembered as nullptr and not tried again.
    static Trace* const trace = [] () -> Trace* {
        const char* path = std::getenv("ORVEL_PLAYBACK_TRACE");
        if (path == nullptr || *path == '\0')
            return nullptr;
        // "%p" in the name stands for the process's id, so that several receivers may trace.
        std::string name(path);
        // Only the first "%p" is replaced: "t-%p.txt" in process 4711 becomes "t-4711.txt".
        if (const auto at = name.find("%p"); at != std::string::npos)
            name.replace(at, 2, std::to_string(getpid()));
        static Trace opened;
        opened.file.reset(std::fopen(name.c_str(), "w"));
        if (!opened.file)
            return nullptr;
        // A line at a time: a receiver that is killed leaves its trace whole.
        std::setvbuf(opened.file.get(), nullptr, _IOLBF, 0);
        // The columns name the values in the order the two fprintf calls below print them; change
        // them together.
        std::fputs("# arrived ms ahead_ms period_ms lateness_ms usual_ms target_ms level_ms ratio drift lead_ms bytes queue_full sender_ms_per_s\n"
                   "# reported ms answer_ms read_index write_index sink_bytes playing ahead_ms\n",
                   opened.file.get());
        return &opened;
    }();
    return trace;
}

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

void Arrived(Clock::time_point now, const PlaybackEngine& engine, std::size_t bytes)
{
    Trace* trace = Open();
    if (trace == nullptr)
        return;
    const auto& arrival = engine.LastArrival();
    const auto& decision = engine.LastDecision();
    const auto& loop = engine.Controller();
    // Keeps lines from two threads apart; it does not guard the engine's own state.
    const std::lock_guard lock(trace->mutex);
    std::fprintf(trace->file.get(), "arrived %.3f %.3f %.2f %.3f %.3f %.1f %.3f %.6f %.6f %.3f %zu %d %.4f\n",
                 Ms(now - trace->start), arrival.aheadMs, arrival.periodMs, loop.LatenessMs(),
                 loop.UsualLatenessMs(), loop.TargetMs(), loop.LevelMs(), decision.ratio, loop.Drift(),
                 decision.leadMs, bytes, arrival.queueWasFull ? 1 : 0, loop.SenderDriftMsPerS());
}

void Reported(Clock::time_point now, const FillLevel::Report& report, const PlaybackEngine& engine)
{
    Trace* trace = Open();
    if (trace == nullptr)
        return;
    const std::lock_guard lock(trace->mutex);
    // The casts make the arguments fit %lld whatever integer types the report uses.
    std::fprintf(trace->file.get(), "reported %.3f %.3f %lld %lld %lld %d %.3f\n", Ms(now - trace->start),
                 Ms(report.answeredAt - report.askedAt), static_cast<long long>(report.readIndex),
                 static_cast<long long>(report.writeIndex), static_cast<long long>(report.sinkBytes),
                 report.playing ? 1 : 0, engine.Fill().AheadMs(now));
}

} // namespace playback_trace
