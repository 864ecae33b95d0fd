/*
 * Opens PulseAudio streams on worker threads that record or play 32 ms blocks, and reads a
 * process's resident memory. Each worker loops until its stop flag is set or a stream call fails,
 * and the destructors set that flag and then join. The recorder's worker appends bytes and arrival
 * times under one mutex that the query methods also take, so a caller may ask while recording goes
 * on. Indexes count from the start of the whole recording, even after old bytes are dropped.
 */
#include "reliability_support.h"

#include "pulse_server.h"

#include <pulse/simple.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace reliability {

namespace {

// Returns null on failure and drops the error code, so callers must check the pointer.
pa_simple* OpenStream(pa_stream_direction_t direction, const std::string& device)
{
    // Players send 16-bit linear (see SinkWriter), recorders take µ-law.
    const pa_sample_spec sampleSpec{direction == PA_STREAM_PLAYBACK ? PA_SAMPLE_S16LE : PA_SAMPLE_ULAW,
                                    16000, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Counted in bytes: 1024 bytes of 16-bit sound are 512 samples, 32 ms. A value of -1 leaves
    // the choice to the server.
    attr.tlength = direction == PA_STREAM_PLAYBACK ? 2 * kBlock : static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = direction == PA_STREAM_RECORD ? kBlock : static_cast<std::uint32_t>(-1);
    int error = 0;
    return pa_simple_new(nullptr, "orvel-reliability", direction, device.c_str(), "test", &sampleSpec,
                         nullptr, &attr, &error);
}

} // namespace

long ResidentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Matches only at the start of the line; stol then skips the blanks and stops before the
        // unit.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// ---- MonitorRecorder ------------------------------------------------------------------------

MonitorRecorder::MonitorRecorder(const char* source) : thread_(&MonitorRecorder::Run, this, source)
{
}

MonitorRecorder::~MonitorRecorder()
{
    // The flag is looked at between reads, so the join can wait for the read in progress.
    stop_ = true;
    thread_.join();
}

void MonitorRecorder::Run(const std::string& source)
{
    pa_simple* stream = OpenStream(PA_STREAM_RECORD, source);
    if (stream == nullptr)
        return;
    Bytes piece(kBlock);
    while (!stop_) {
        int error = 0;
        if (pa_simple_read(stream, piece.data(), piece.size(), &error) < 0)
            break;
        // Taken before the lock, so that waiting for a reader does not make the piece look later.
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        bytes_.insert(bytes_.end(), piece.begin(), piece.end());
        times_.push_back(now);
    }
    pa_simple_free(stream);
}

Bytes MonitorRecorder::Recording() const
{
    // The copy's first byte has index Start(), which a Forget between the two calls can move.
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t MonitorRecorder::Size() const
{
    std::lock_guard lock(mutex_);
    return start_ + bytes_.size();
}

std::size_t MonitorRecorder::Start() const
{
    std::lock_guard lock(mutex_);
    return start_;
}

Clock::time_point MonitorRecorder::HeardBy(std::size_t index) const
{
    std::lock_guard lock(mutex_);
    // With start_ 512, index 1000 gives at 488 in piece 0 and 23 bytes after it, so 1437 µs are
    // taken off that piece's time.
    const std::size_t at = std::clamp(index, start_, start_ + bytes_.size() - 1) - start_;
    const std::size_t after = kBlock - 1 - at % kBlock;
    return times_[at / kBlock] -
           std::chrono::microseconds(after * 1000 / kBytesPerMs);
}

void MonitorRecorder::Forget(std::size_t index)
{
    std::lock_guard lock(mutex_);
    // Whole pieces only, so the times stay one per piece.
    const std::size_t pieces = std::min(index > start_ ? (index - start_) / kBlock : 0,
                                        times_.size());
    // Forgetting before 1300 from start 0 drops two pieces; bytes 1024 to 1299 stay.
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<long>(pieces * kBlock));
    times_.erase(times_.begin(), times_.begin() + static_cast<long>(pieces));
    start_ += pieces * kBlock;
}

std::optional<std::size_t> MonitorRecorder::FirstSoundFrom(std::size_t from) const
{
    std::lock_guard lock(mutex_);
    // The max keeps the unsigned subtraction from wrapping when `from` was already forgotten.
    for (std::size_t i = std::max(from, start_) - start_; i < bytes_.size(); ++i)
        if (bytes_[i] != kSilence)
            return start_ + i;
    return std::nullopt;
}

// ---- LoopPlayer -----------------------------------------------------------------------------

LoopPlayer::LoopPlayer(Bytes pattern, const char* sink)
    : pattern_(std::move(pattern)), thread_(&LoopPlayer::Run, this, sink)
{
}

LoopPlayer::~LoopPlayer()
{
    stop_ = true;
    thread_.join();
}

void LoopPlayer::Run(const std::string& sink)
{
    pa_simple* stream = OpenStream(PA_STREAM_PLAYBACK, sink);
    const std::vector<std::int16_t> linear = Linear(pattern_);
    for (std::size_t at = 0; stream != nullptr && !stop_; at = (at + kBlock) % linear.size()) {
        int error = 0;
        const std::size_t length = std::min(kBlock, linear.size() - at);
        if (pa_simple_write(stream, linear.data() + at, length * sizeof linear[0], &error) < 0)
            break;
    }
    // Also reached when the stream never opened, so Playing() turns false then too.
    playing_ = false;
    if (stream != nullptr)
        pa_simple_free(stream);
}

} // namespace reliability
