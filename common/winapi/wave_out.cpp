// The playback device over libpulse: one playback stream on the server's default sink, served by
// a mainloop thread of its own (PulseConnection), and the playback engine (common/playback/) that
// decides what the server is handed for each block and when a block has been heard.
//
// Each block is handed to the server at once, from the writing thread, and MM_WOM_DONE is posted
// when the server has played it, so the blocks a program keeps queued are the real queue and the
// server holds only the engine's cushion in front of them. The server is handed 16-bit samples:
// µ-law and 8-bit blocks are decoded here, where the engine may play them a little faster or
// slower. Its position is asked for after each block and, while blocks are out, when the engine
// says.
//
// When the server holds its sound back too long (stopped, or its sink suspended), what it holds
// is flushed, and the blocks are reported played once it plays again, so the stream starts afresh
// rather than play old sound late. When the server goes away, the blocks are reported played in
// their own time, and the stream connects again by itself when the server is back.
#include "playback_trace.h"
#include "pulse_connection.h"
#include "sample_decoding.h"
#include "wave_device.h"

#include "playback/playback_engine.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How often to look again while the server holds its sound.
constexpr auto kPoll = std::chrono::milliseconds(20);

// The sink's latency asked for: as small as the servers play without gaps.
constexpr std::uint32_t kSinkLatencyMs = 4;

} // namespace

struct HWAVEOUT__ {
    enum class Hold { None, Flushing, Flushed };

    HWND window = nullptr;
    pa_sample_spec sampleSpec{};  // the blocks'
    pa_sample_spec streamSpec{};  // the server's: 16-bit samples, same rate and channels
    PulseConnection connection;
    // With the connection's lock held:
    std::optional<PlaybackEngine> engine;
    Hold hold = Hold::None;
    std::vector<const WAVEHDR*> blocks;  // every block the program has prepared
    bool queueFull = false;              // after the last write, every one of them was queued
    bool asked = false;                  // a question for the position is out
    Clock::time_point askedAt{};
    std::vector<std::int16_t> samples, sound;
    std::vector<std::uintptr_t> heard;
    pa_time_event* doneTimer = nullptr;

    PulseConnection::Lock Lock() { return PulseConnection::Lock(connection); }
    bool Open();
    void Close();
    void Prepared(WAVEHDR* header);
    void Accept(WAVEHDR* header);
    void NewStream(pa_stream* stream);
    void Ask(pa_stream* stream, Clock::time_point now);
    void Check(Clock::time_point now);
    void ReportHeard();
    void Discard(pa_stream* stream);
    void Release(Clock::time_point now);
    void ArmDoneTimer(std::optional<Clock::duration> wait);
    static void OnDoneTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* self);
    static void OnTiming(pa_stream* stream, int success, void* self);
    static void OnFlushed(pa_stream* stream, int success, void* self);
    static void OnSuspended(pa_stream* stream, void* self);
    static void OnUnderflow(pa_stream* stream, void* self);
};

bool HWAVEOUT__::Open()
{
    streamSpec = {PA_SAMPLE_S16NE, sampleSpec.rate, sampleSpec.channels};
    engine.emplace(sampleSpec.rate, sampleSpec.channels);
    // With PA_STREAM_ADJUST_LATENCY the sink's latency is (tlength - 2 minreq) / 2. minreq of a
    // block: the server asks for more sound at most once a block (blocks are written when they
    // come, whatever it asks for).
    const std::uint32_t ms = wave_device::BytesPerMillisecond(streamSpec);
    PulseConnection::Setup setup;
    setup.direction = PA_STREAM_PLAYBACK;
    setup.sampleSpec = streamSpec;
    setup.attr.maxlength = 256 * ms;
    setup.attr.minreq = 32 * ms;
    setup.attr.tlength = 2 * setup.attr.minreq + 2 * kSinkLatencyMs * ms;
    setup.attr.prebuf = 2 * ms;  // every write is more: a stream that ran out starts at once
    setup.attr.fragsize = static_cast<std::uint32_t>(-1);
    setup.flags = PA_STREAM_ADJUST_LATENCY;
    setup.streamName = "Sound from the network";
    setup.onNewStream = [this](pa_stream* stream) { NewStream(stream); };
    if (!connection.Open(std::move(setup)))
        return false;
    const auto lock = Lock();
    doneTimer = connection.Api()->time_new(connection.Api(), nullptr, &HWAVEOUT__::OnDoneTimer, this);
    return doneTimer != nullptr;
}

void HWAVEOUT__::Close()
{
    {
        const auto lock = Lock();
        if (doneTimer != nullptr)
            connection.Api()->time_free(doneTimer);
        doneTimer = nullptr;
    }
    connection.Close();
}

// A stream (again): nothing of the one before holds; blocks written to that one are reported
// played when their time is up.
void HWAVEOUT__::NewStream(pa_stream* stream)
{
    hold = Hold::None;
    asked = false;
    engine->NewStream(Clock::now());
    pa_stream_set_suspended_callback(stream, &HWAVEOUT__::OnSuspended, this);
    pa_stream_set_underflow_callback(stream, &HWAVEOUT__::OnUnderflow, this);
    if (engine->Pending() > 0 && doneTimer != nullptr)
        ArmDoneTimer(Clock::duration::zero());
}

void HWAVEOUT__::Prepared(WAVEHDR* header)
{
    if (std::find(blocks.begin(), blocks.end(), header) == blocks.end())
        blocks.push_back(header);
}

// Hands one block to the server, as the engine makes it. With no server, or while the server
// holds its sound, the block is played into nothing, in its own time.
void HWAVEOUT__::Accept(WAVEHDR* header)
{
    const auto now = Clock::now();
    const auto id = reinterpret_cast<std::uintptr_t>(header);
    const std::size_t frames = header->dwBufferLength / pa_frame_size(&sampleSpec);
    pa_stream* stream = connection.ReadyStream();
    if (stream == nullptr || hold != Hold::None) {
        engine->ArriveNowhere(now, frames, id);
    } else {
        samples.clear();
        DecodeSamples(sampleSpec, header->lpData, frames * pa_frame_size(&sampleSpec), samples);
        engine->Arrive(now, samples.data(), frames, id, queueFull, sound);
        if (!sound.empty())
            pa_stream_write(stream, sound.data(), sound.size() * sizeof(std::int16_t), nullptr, 0, PA_SEEK_RELATIVE);
        playback_trace::Arrived(now, *engine, sound.size() * sizeof(std::int16_t));
        Ask(stream, now);
    }
    queueFull = engine->Pending() >= blocks.size();
    // The timer is set for the oldest block; moving it wakes the mainloop thread, so only a block
    // that is the oldest sets it.
    if (engine->Pending() == 1)
        ArmDoneTimer(Clock::duration::zero());
}

void HWAVEOUT__::Ask(pa_stream* stream, Clock::time_point now)
{
    if (asked)
        return;
    if (pa_operation* question = pa_stream_update_timing_info(stream, &HWAVEOUT__::OnTiming, this)) {
        pa_operation_unref(question);
        asked = true;
        askedAt = now;
    }
}

void HWAVEOUT__::OnTiming(pa_stream* stream, int success, void* self)
{
    auto* device = static_cast<HWAVEOUT__*>(self);
    const auto now = Clock::now();
    device->asked = false;
    const pa_timing_info* info = pa_stream_get_timing_info(stream);
    if (success != 0 && info != nullptr && device->hold == Hold::None) {
        FillLevel::Report report;
        report.askedAt = device->askedAt;
        report.answeredAt = now;
        report.readIndex = info->read_index;
        report.writeIndex = info->write_index;
        report.writeIndexKnown = info->write_index_corrupt == 0;
        report.sinkBytes = static_cast<std::int64_t>(pa_usec_to_bytes(info->sink_usec, &device->streamSpec));
        report.playing = info->playing != 0;
        device->engine->OnReport(report);
        playback_trace::Reported(now, report, *device->engine);
    }
    device->Check(now);
}

// Reports the blocks heard, discards what the server holds when it holds it too long, and sets
// the timer for the next look.
void HWAVEOUT__::Check(Clock::time_point now)
{
    pa_stream* stream = connection.ReadyStream();
    if (hold != Hold::None) {
        if (stream != nullptr) {
            ArmDoneTimer(kPoll);  // waits for the flush and the sink
            return;
        }
        hold = Hold::None;  // the server is gone, and with it what it held
    }
    heard.clear();
    const FillLevel::Look look = engine->Check(now, stream != nullptr, heard);
    ReportHeard();
    if (look.discard) {
        Discard(stream);
        return;
    }
    if (look.idle) {
        ArmDoneTimer(std::nullopt);
        return;
    }
    if (stream != nullptr && look.ask)
        Ask(stream, now);
    ArmDoneTimer(look.next);
}

void HWAVEOUT__::ReportHeard()
{
    for (const std::uintptr_t id : heard) {
        auto* header = reinterpret_cast<WAVEHDR*>(id);
        wave_device::MarkDone(header);
        wave_device::Notify(window, MM_WOM_DONE, this, header);
    }
}

// The server has held the oldest block too long: what it holds goes, and the blocks are reported
// played once it has gone and the sink plays again.
void HWAVEOUT__::Discard(pa_stream* stream)
{
    hold = Hold::Flushing;
    if (pa_operation* flush = pa_stream_flush(stream, &HWAVEOUT__::OnFlushed, this))
        pa_operation_unref(flush);
    ArmDoneTimer(kPoll);
}

void HWAVEOUT__::OnFlushed(pa_stream* stream, int, void* self)
{
    auto* device = static_cast<HWAVEOUT__*>(self);
    if (device->hold != Hold::Flushing)
        return;
    device->hold = Hold::Flushed;
    if (pa_stream_is_suspended(stream) <= 0)
        device->Release(Clock::now());
}

void HWAVEOUT__::OnSuspended(pa_stream* stream, void* self)
{
    auto* device = static_cast<HWAVEOUT__*>(self);
    if (device->hold == Hold::Flushed && pa_stream_is_suspended(stream) <= 0)
        device->Release(Clock::now());
}

void HWAVEOUT__::OnUnderflow(pa_stream*, void* self)
{
    static_cast<HWAVEOUT__*>(self)->engine->OnUnderflow(Clock::now());
}

// The held sound is gone: its blocks are reported, and the next block starts the stream afresh.
void HWAVEOUT__::Release(Clock::time_point now)
{
    hold = Hold::None;
    heard.clear();
    engine->Release(now, heard);
    ReportHeard();
    if (pa_stream* stream = connection.ReadyStream())
        Ask(stream, now);
    ArmDoneTimer(std::nullopt);
}

// Sets the timer `wait` from now; none clears it.
void HWAVEOUT__::ArmDoneTimer(std::optional<Clock::duration> wait)
{
    if (!wait) {
        connection.Api()->time_restart(doneTimer, nullptr);
        return;
    }
    struct timeval when {};
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::max(*wait, Clock::duration::zero()));
    pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(us.count()));
    connection.Api()->time_restart(doneTimer, &when);
}

void HWAVEOUT__::OnDoneTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self)
{
    static_cast<HWAVEOUT__*>(self)->Check(Clock::now());
}

extern "C" MMRESULT waveOutOpen(LPHWAVEOUT device, UINT deviceId, LPCWAVEFORMATEX format,
                                DWORD_PTR callback, DWORD_PTR /*instance*/, DWORD flags)
{
    return wave_device::Open(device, deviceId, format, callback, flags);
}

extern "C" MMRESULT waveOutPrepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT size)
{
    return wave_device::Prepare(device, header, size);
}

extern "C" MMRESULT waveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT size)
{
    return wave_device::Enqueue(device, header, size);
}

extern "C" MMRESULT waveOutClose(HWAVEOUT device)
{
    return wave_device::Close(device);
}
