// Waveform audio devices over libpulse (PipeWire's PulseAudio server speaks the same protocol).
//
// Each open device owns one stream on the default device of the server, served by a mainloop
// thread of its own (PulseConnection). Capture takes the stream format as it stands (the server
// delivers µ-law at 16000 Hz mono itself). Notifications go to the device's window with
// PostMessageA.
//
// Capture copies the sound into the oldest added block as the server delivers it, on the
// mainloop thread, and posts MM_WIM_DATA when the block is full. While no block is added the
// sound is discarded, so capture never falls behind real time.
//
// Playback hands each written block to the server at once, from the writing thread, and posts
// MM_WOM_DONE when the server has played it, so the blocks a program keeps queued are the real
// queue and the server holds only a cushion in front of them, which follows the arrival jitter.
// It steers the playback rate by a fraction of a per cent to hold that cushion while the
// sender's and the sound card's clocks drift apart or a burst has raised it, and it discards
// what the server holds when the server stops playing (stopped, or its sink suspended) rather
// than play it late.
//
// When the server goes away, a device keeps its blocks moving (capture waits, playback reports
// blocks played on time) and connects again by itself when the server is back.
#include "winapi.h"

#include "playback_steering.h"
#include "pulse_connection.h"
#include "rate_converter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::optional<pa_sample_spec> SampleSpecFor(const WAVEFORMATEX* format)
{
    if (format == nullptr || format->nChannels < 1 || format->nChannels > 8 ||
        format->nSamplesPerSec < 1000 || format->nSamplesPerSec > 192000)
        return std::nullopt;
    pa_sample_spec sampleSpec{};
    if (format->wFormatTag == WAVE_FORMAT_MULAW && format->wBitsPerSample == 8)
        sampleSpec.format = PA_SAMPLE_ULAW;
    else if (format->wFormatTag == WAVE_FORMAT_PCM && format->wBitsPerSample == 8)
        sampleSpec.format = PA_SAMPLE_U8;
    else if (format->wFormatTag == WAVE_FORMAT_PCM && format->wBitsPerSample == 16)
        sampleSpec.format = PA_SAMPLE_S16LE;
    else
        return std::nullopt;
    sampleSpec.rate = format->nSamplesPerSec;
    sampleSpec.channels = static_cast<std::uint8_t>(format->nChannels);
    return sampleSpec;
}

MMRESULT CheckOpenArguments(const void* device, const WAVEFORMATEX* format, DWORD flags,
                            std::optional<pa_sample_spec>& sampleSpec)
{
    if (device == nullptr)
        return MMSYSERR_INVALPARAM;
    if (flags != CALLBACK_WINDOW && flags != CALLBACK_NULL)
        return MMSYSERR_INVALFLAG;
    sampleSpec = SampleSpecFor(format);
    if (!sampleSpec)
        return WAVERR_BADFORMAT;
    return MMSYSERR_NOERROR;
}

void Notify(HWND window, UINT message, void* device, WAVEHDR* header)
{
    if (window != nullptr)
        PostMessageA(window, message, reinterpret_cast<WPARAM>(device),
                     reinterpret_cast<LPARAM>(header));
}

std::uint32_t BytesPerMillisecond(const pa_sample_spec& sampleSpec)
{
    return static_cast<std::uint32_t>(std::max<std::size_t>(1, pa_bytes_per_second(&sampleSpec) / 1000));
}

// The byte that sounds as silence in each format.
char SilenceByte(const pa_sample_spec& sampleSpec)
{
    switch (sampleSpec.format) {
    case PA_SAMPLE_ULAW: return static_cast<char>(0xFF);
    case PA_SAMPLE_U8: return static_cast<char>(0x80);
    default: return 0;
    }
}

// What both kinds of device share: opening, preparing a block's header, queueing it, closing.

template <class Device>
MMRESULT OpenDevice(Device** device, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback,
                    DWORD flags)
{
    std::optional<pa_sample_spec> sampleSpec;
    if (const MMRESULT bad = CheckOpenArguments(device, format, flags, sampleSpec))
        return bad;
    if (deviceId != WAVE_MAPPER && deviceId != 0)
        return MMSYSERR_BADDEVICEID;

    auto opened = std::make_unique<Device>();
    opened->window = flags == CALLBACK_WINDOW ? reinterpret_cast<HWND>(callback) : nullptr;
    opened->sampleSpec = *sampleSpec;
    // From here on the stream runs: capture discards at once, so nothing older than waveInStart
    // reaches a block.
    if (!opened->Open())
        return MMSYSERR_BADDEVICEID;
    *device = opened.release();
    return MMSYSERR_NOERROR;
}

MMRESULT CheckHeader(const void* device, const WAVEHDR* header, UINT size)
{
    if (device == nullptr)
        return MMSYSERR_INVALHANDLE;
    if (header == nullptr || size < sizeof(WAVEHDR) || header->lpData == nullptr)
        return MMSYSERR_INVALPARAM;
    return MMSYSERR_NOERROR;
}

template <class Device>
MMRESULT PrepareHeader(Device* device, WAVEHDR* header, UINT size)
{
    if (const MMRESULT bad = CheckHeader(device, header, size))
        return bad;
    const auto lock = device->Lock();
    header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

// Hands a prepared block that is not queued yet to the device, with the lock held.
template <class Device>
MMRESULT Enqueue(Device* device, WAVEHDR* header, UINT size)
{
    if (const MMRESULT bad = CheckHeader(device, header, size))
        return bad;
    const auto lock = device->Lock();
    if ((header->dwFlags & WHDR_PREPARED) == 0)
        return WAVERR_UNPREPARED;
    if ((header->dwFlags & WHDR_INQUEUE) != 0)
        return WAVERR_STILLPLAYING;
    header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    header->dwBytesRecorded = 0;
    device->Accept(header);
    return MMSYSERR_NOERROR;
}

template <class Device>
MMRESULT CloseDevice(Device* device)
{
    if (device == nullptr)
        return MMSYSERR_INVALHANDLE;
    std::unique_ptr<Device> owned(device);
    owned->Close();
    return MMSYSERR_NOERROR;
}

} // namespace

// ---- Capture --------------------------------------------------------------------------------

// The blocks have a lock of their own, so that adding one never waits for the mainloop thread.
struct HWAVEIN__ {
    HWND window = nullptr;
    pa_sample_spec sampleSpec{};
    PulseConnection connection;
    std::mutex mutex;
    // With the mutex held:
    std::deque<WAVEHDR*> added;  // filled in this order
    std::size_t filled = 0;      // bytes of the oldest added block recorded so far
    bool started = false;

    std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex); }
    bool Open();
    void Close() { connection.Close(); }
    void Accept(WAVEHDR* header) { added.push_back(header); }
    void Take(const char* sound, std::size_t length);
    static void OnReadable(pa_stream* stream, std::size_t length, void* self);
};

bool HWAVEIN__::Open()
{
    // A capture fragment of one 32 ms block of µ-law: the server sends each block as soon as it is
    // complete (or in the smaller pieces its source runs in). maxlength bounds what can pile up in
    // the server if the mainloop thread stalls.
    const std::uint32_t block = 32 * BytesPerMillisecond(sampleSpec);
    PulseConnection::Setup setup;
    setup.direction = PA_STREAM_RECORD;
    setup.sampleSpec = sampleSpec;
    setup.attr.maxlength = 8 * block;
    setup.attr.tlength = setup.attr.prebuf = setup.attr.minreq = static_cast<std::uint32_t>(-1);
    setup.attr.fragsize = block;
    setup.flags = PA_STREAM_ADJUST_LATENCY;
    setup.streamName = "Microphone, sent over the network";
    setup.onNewStream = [this](pa_stream* stream) {
        {
            const auto lock = Lock();
            filled = 0;  // a block begun before the server went away starts again
        }
        pa_stream_set_read_callback(stream, &HWAVEIN__::OnReadable, this);
    };
    return connection.Open(std::move(setup));
}

// Sound from the server (null: a hole, heard as silence) goes into the oldest added block; none
// added, it is discarded.
void HWAVEIN__::Take(const char* sound, std::size_t length)
{
    while (started && !added.empty()) {
        WAVEHDR* header = added.front();
        const std::size_t part = std::min<std::size_t>(length, header->dwBufferLength - filled);
        if (sound != nullptr)
            std::memcpy(header->lpData + filled, sound, part);
        else
            std::memset(header->lpData + filled, SilenceByte(sampleSpec), part);
        filled += part;
        length -= part;
        if (sound != nullptr)
            sound += part;
        if (filled < header->dwBufferLength)
            return;  // all taken; the block waits for more
        added.pop_front();
        filled = 0;
        header->dwBytesRecorded = header->dwBufferLength;
        header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
        Notify(window, MM_WIM_DATA, this, header);
        if (length == 0)
            return;
    }
}

void HWAVEIN__::OnReadable(pa_stream* stream, std::size_t, void* self)
{
    auto* device = static_cast<HWAVEIN__*>(self);
    const std::size_t block = 32 * std::size_t{BytesPerMillisecond(device->sampleSpec)};
    const std::size_t behindLimit = 3 * block;
    for (;;) {
        const std::size_t waiting = pa_stream_readable_size(stream);
        const void* sound = nullptr;
        std::size_t length = 0;
        if (waiting == 0 || waiting == static_cast<std::size_t>(-1) ||
            pa_stream_peek(stream, &sound, &length) < 0 || length == 0)
            return;
        // More than three blocks behind this piece (the thread was held up): catch up.
        if (waiting - length <= behindLimit) {
            const auto lock = device->Lock();
            device->Take(static_cast<const char*>(sound), length);
        }
        pa_stream_drop(stream);
    }
}

extern "C" MMRESULT waveInOpen(LPHWAVEIN device, UINT deviceId, LPCWAVEFORMATEX format,
                               DWORD_PTR callback, DWORD_PTR /*instance*/, DWORD flags)
{
    return OpenDevice(device, deviceId, format, callback, flags);
}

extern "C" MMRESULT waveInPrepareHeader(HWAVEIN device, LPWAVEHDR header, UINT size)
{
    return PrepareHeader(device, header, size);
}

extern "C" MMRESULT waveInAddBuffer(HWAVEIN device, LPWAVEHDR header, UINT size)
{
    return Enqueue(device, header, size);
}

extern "C" MMRESULT waveInStart(HWAVEIN device)
{
    if (device == nullptr)
        return MMSYSERR_INVALHANDLE;
    const auto lock = device->Lock();
    device->started = true;
    return MMSYSERR_NOERROR;
}

extern "C" MMRESULT waveInClose(HWAVEIN device)
{
    return CloseDevice(device);
}

// ---- Playback -------------------------------------------------------------------------------
//
// The server is handed 16-bit samples: µ-law and 8-bit blocks are decoded here, where the
// playback rate is steered (RateConverter, PlaybackSteering). What the server holds ahead of each
// block, and when a block has been heard, come from the server's own word on the stream's
// position, asked for after each block and whenever a block is due, so the device follows the
// sound card's clock and not the system's.

namespace {

// How far past the server's last word its position is carried on by the system clock; a server
// that says nothing for longer is taken to stand where it was (it may be stopped).
constexpr auto kCarryOn = std::chrono::milliseconds(60);

// The position is asked for after each block, and at most this often besides.
constexpr auto kRefresh = std::chrono::milliseconds(15);

// A block this long overdue is being held by the server (a server that does not answer, a
// suspended sink): what the server holds is discarded, and the blocks are reported played once
// it plays again, so that the stream then starts afresh instead of playing old sound late.
constexpr auto kHeldAfter = std::chrono::milliseconds(250);

// An underflow reported this long before the written sound should have run out is stale.
constexpr auto kStaleUnderflow = std::chrono::milliseconds(16);

// How often the device looks again while the server says nothing, or holds its sound.
constexpr auto kPoll = std::chrono::milliseconds(20);

// With no server, MM_WOM_DONE may go this much before a block's time is up, so that a timer
// that fires a hair early does not have to wait again.
constexpr auto kDoneTolerance = std::chrono::microseconds(500);

// The sink's latency asked for: as small as the servers play without gaps. Silence leads a
// block in by whole periods of it: PipeWire plays a stream in such periods and keeps a last,
// partial one back until more sound comes.
constexpr std::uint32_t kSinkLatencyMs = 4;
static_assert(PlaybackSteering::kMarginMs == kSinkLatencyMs, "the steering leads in by whole periods");

std::chrono::microseconds DurationOf(const pa_sample_spec& sampleSpec, std::uint64_t bytes)
{
    return std::chrono::microseconds(pa_bytes_to_usec(bytes, &sampleSpec));
}

std::int64_t BytesIn(const pa_sample_spec& sampleSpec, Clock::duration d)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return static_cast<std::int64_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(std::max<long long>(us, 0)),
                                                      &sampleSpec));
}

double Milliseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The 16-bit sample of a G.711 µ-law code word.
std::int16_t FromMuLaw(std::uint8_t code)
{
    const int u = ~code & 0xFF;
    const int magnitude = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return static_cast<std::int16_t>((u & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84);
}

// Appends the samples of a block in the device's format, as 16-bit samples.
void Decode(const pa_sample_spec& sampleSpec, const char* data, std::size_t bytes,
            std::vector<std::int16_t>& out)
{
    static const auto muLaw = [] {
        std::array<std::int16_t, 256> table{};
        for (int code = 0; code < 256; ++code)
            table[static_cast<std::size_t>(code)] = FromMuLaw(static_cast<std::uint8_t>(code));
        return table;
    }();
    const auto* bytesIn = reinterpret_cast<const std::uint8_t*>(data);
    switch (sampleSpec.format) {
    case PA_SAMPLE_ULAW:
        for (std::size_t i = 0; i < bytes; ++i)
            out.push_back(muLaw[bytesIn[i]]);
        break;
    case PA_SAMPLE_U8:
        for (std::size_t i = 0; i < bytes; ++i)
            out.push_back(static_cast<std::int16_t>((bytesIn[i] - 128) * 256));
        break;
    default:  // S16LE
        for (std::size_t i = 0; i + 1 < bytes; i += 2)
            out.push_back(static_cast<std::int16_t>(bytesIn[i] | (bytesIn[i + 1] << 8)));
        break;
    }
}

} // namespace

struct HWAVEOUT__ {
    struct Pending {
        WAVEHDR* header;
        std::uint64_t end;      // bytes handed to the server up to its last sample
        Clock::time_point due;  // when it should have been heard, as estimated on writing
    };
    // The server's last word on the stream's position, in bytes of the stream.
    struct Timing {
        bool known = false;         // since the stream started, or was last flushed
        std::int64_t offset = 0;    // the server's write index less `written`
        std::int64_t read = 0;      // what the sink has taken from the stream
        std::int64_t sink = 0;      // of that, what the sink has not played yet
        bool playing = false;
        Clock::time_point at{};     // when it was so
        bool asked = false;         // a question is out
        Clock::time_point askedAt{}, answeredAt{};
    };
    enum class Hold { None, Flushing, Flushed };

    HWND window = nullptr;
    pa_sample_spec sampleSpec{};  // the blocks'
    pa_sample_spec streamSpec{};  // the server's: 16-bit samples, same rate and channels
    PulseConnection connection;
    // With the connection's lock held:
    std::deque<Pending> playing;   // written, in order, not yet heard or discarded
    std::uint64_t written = 0;     // bytes handed to the server, over all its streams
    Clock::time_point runsOut{};   // when what was written will have left the stream, estimated
    Clock::time_point wroteAt{};   // the last write
    Clock::time_point ranOutAt{};  // the server's last word that the stream ran out
    Timing timing;
    Hold hold = Hold::None;
    PlaybackSteering steering;
    RateConverter converter;
    std::vector<std::int16_t> samples, sound;  // of the block at hand
    pa_time_event* doneTimer = nullptr;

    PulseConnection::Lock Lock() { return PulseConnection::Lock(connection); }
    bool Open();
    void Close();
    void Accept(WAVEHDR* header);
    void NewStream(pa_stream* stream);
    void Ask(pa_stream* stream, Clock::time_point now);
    bool Heard(Clock::time_point now, std::int64_t& heard) const;
    void Ahead(Clock::time_point now, double& aheadMs, double& dryForMs) const;
    void Check(Clock::time_point now);
    void Discard(pa_stream* stream);
    void Release(Clock::time_point now);
    void ArmDoneTimer(Clock::duration wait);
    static void OnDoneTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                            void* self);
    static void OnTiming(pa_stream* stream, int success, void* self);
    static void OnFlushed(pa_stream* stream, int success, void* self);
    static void OnSuspended(pa_stream* stream, void* self);
    static void OnUnderflow(pa_stream* stream, void* self);
};

bool HWAVEOUT__::Open()
{
    streamSpec = {PA_SAMPLE_S16NE, sampleSpec.rate, sampleSpec.channels};
    converter = RateConverter(sampleSpec.channels);
    // With PA_STREAM_ADJUST_LATENCY the sink's latency is (tlength - 2 minreq) / 2. minreq of a
    // block: the server asks for more sound at most once a block (blocks are written when they
    // come, whatever it asks for).
    const std::uint32_t ms = BytesPerMillisecond(streamSpec);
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
    PulseConnection::Lock lock(connection);
    doneTimer = connection.Api()->time_new(connection.Api(), nullptr, &HWAVEOUT__::OnDoneTimer, this);
    return doneTimer != nullptr;
}

void HWAVEOUT__::Close()
{
    {
        PulseConnection::Lock lock(connection);
        if (doneTimer != nullptr)
            connection.Api()->time_free(doneTimer);
        doneTimer = nullptr;
    }
    connection.Close();
}

// A stream (again): nothing of the one before holds. Blocks written to that one are reported
// played when their time is up.
void HWAVEOUT__::NewStream(pa_stream* stream)
{
    timing = Timing{};
    hold = Hold::None;
    steering.Restart();
    converter = RateConverter(sampleSpec.channels);
    pa_stream_set_suspended_callback(stream, &HWAVEOUT__::OnSuspended, this);
    pa_stream_set_underflow_callback(stream, &HWAVEOUT__::OnUnderflow, this);
    if (!playing.empty() && doneTimer != nullptr)
        ArmDoneTimer(Clock::duration::zero());
}

void HWAVEOUT__::Ask(pa_stream* stream, Clock::time_point now)
{
    if (timing.asked)
        return;
    if (pa_operation* question = pa_stream_update_timing_info(stream, &HWAVEOUT__::OnTiming, this)) {
        pa_operation_unref(question);
        timing.asked = true;
        timing.askedAt = now;
    }
}

void HWAVEOUT__::OnTiming(pa_stream* stream, int success, void* self)
{
    auto* device = static_cast<HWAVEOUT__*>(self);
    const auto now = Clock::now();
    Timing& timing = device->timing;
    timing.asked = false;
    timing.answeredAt = now;
    const pa_timing_info* info = pa_stream_get_timing_info(stream);
    if (success != 0 && info != nullptr) {
        timing.at = timing.askedAt + (now - timing.askedAt) / 2;
        timing.read = info->read_index;
        timing.sink = static_cast<std::int64_t>(pa_usec_to_bytes(info->sink_usec, &device->streamSpec));
        timing.playing = info->playing != 0;
        if (info->write_index_corrupt == 0) {
            timing.offset = info->write_index - static_cast<std::int64_t>(device->written);
            timing.known = true;
        }
    }
    device->Check(now);
}

// How far the listener has heard, in bytes of `written`: the server's last word, carried on for
// the time since (at most kCarryOn) while the stream plays. The sink plays out what it took
// from the stream even when the stream has run out.
bool HWAVEOUT__::Heard(Clock::time_point now, std::int64_t& heard) const
{
    if (!timing.known)
        return false;
    const std::int64_t since = BytesIn(streamSpec, std::min<Clock::duration>(now - timing.at, kCarryOn));
    const std::int64_t taken = timing.read + (timing.playing ? since : 0);
    heard = std::min(std::min(taken, timing.read - timing.sink + since) - timing.offset,
                     static_cast<std::int64_t>(written));
    return true;
}

// What the stream holds ahead of a block arriving now, or how long ago it ran out: from the
// server's word while it is recent, else from the device's own estimate. A server that said the
// stream ran out since the last write is believed: PipeWire's position does not show it (its graph
// takes the stream's sound as soon as it comes, and plays silence in its own time).
void HWAVEOUT__::Ahead(Clock::time_point now, double& aheadMs, double& dryForMs) const
{
    aheadMs = dryForMs = 0.0;
    if (ranOutAt > wroteAt) {
        dryForMs = std::max(Milliseconds(now - ranOutAt), 0.01);
        return;
    }
    const double ownAhead = Milliseconds(runsOut - now);
    if (timing.known && now - timing.at <= kCarryOn) {
        const std::int64_t since = BytesIn(streamSpec, now - timing.at);
        const std::int64_t left = static_cast<std::int64_t>(written) + timing.offset -
                                  (timing.read + (timing.playing ? since : 0));
        if (left > 0) {
            aheadMs = Milliseconds(DurationOf(streamSpec, static_cast<std::uint64_t>(left)));
            return;
        }
        // Run out: when, by the device's estimate; just now if that says not yet.
        dryForMs = std::max(-ownAhead, 0.01);
        return;
    }
    if (ownAhead > 0)
        aheadMs = ownAhead;
    else
        dryForMs = -ownAhead;
}

// Hands one block to the server: led in by silence where the stream starts (again), at the step
// the steering asks for. With no server, the block is played into nothing, in its own time.
void HWAVEOUT__::Accept(WAVEHDR* header)
{
    const auto now = Clock::now();
    pa_stream* stream = connection.ReadyStream();
    if (stream == nullptr) {
        runsOut = std::max(runsOut, now) + DurationOf(sampleSpec, header->dwBufferLength);
    } else if (hold == Hold::None) {
        double aheadMs = 0.0, dryForMs = 0.0;
        Ahead(now, aheadMs, dryForMs);
        const double leadMs = steering.OnArrival(now, aheadMs, dryForMs);
        sound.clear();
        if (leadMs > 0.0) {
            converter.Drain(sound);  // the end of the sound before, then the silence
            const auto lead = pa_usec_to_bytes(static_cast<pa_usec_t>(leadMs * 1000), &streamSpec);
            sound.resize(sound.size() + lead / sizeof(std::int16_t), 0);
        }
        samples.clear();
        Decode(sampleSpec, header->lpData, header->dwBufferLength, samples);
        converter.SetStep(steering.Step());
        converter.Convert(samples.data(), samples.size() / sampleSpec.channels, sound);
        const std::size_t bytes = sound.size() * sizeof(std::int16_t);
        if (bytes > 0)
            pa_stream_write(stream, sound.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE);
        written += bytes;
        wroteAt = now;
        runsOut = now + std::chrono::microseconds(static_cast<long long>(aheadMs * 1000)) +
                  DurationOf(streamSpec, bytes);
        Ask(stream, now);
    }
    // While the server holds its sound, the block is kept and discarded with the others.
    const auto sink = timing.known ? DurationOf(streamSpec, static_cast<std::uint64_t>(std::max<std::int64_t>(timing.sink, 0)))
                                   : std::chrono::microseconds::zero();
    playing.push_back({header, written, runsOut + sink});
    // The timer is set for the oldest block; moving it wakes the mainloop thread, so only a
    // block that is the oldest sets it.
    if (playing.size() == 1)
        ArmDoneTimer(playing.front().due - now);
}

// Reports the blocks heard, discards what the server holds when it holds it too long, and sets
// the timer for the next look.
void HWAVEOUT__::Check(Clock::time_point now)
{
    pa_stream* stream = connection.ReadyStream();
    if (hold != Hold::None) {
        if (stream == nullptr)
            hold = Hold::None;  // the server is gone, and with it what it held
        else {
            ArmDoneTimer(kPoll);  // waits for the flush and the sink
            return;
        }
    }
    std::int64_t heard = 0;
    const bool known = stream != nullptr && Heard(now, heard);
    auto done = [&](const Pending& p) {
        if (stream == nullptr)
            return p.due <= now + kDoneTolerance;
        return known && heard >= static_cast<std::int64_t>(p.end);
    };
    while (!playing.empty() && done(playing.front())) {
        WAVEHDR* header = playing.front().header;
        playing.pop_front();
        header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
        Notify(window, MM_WOM_DONE, this, header);
    }
    if (playing.empty()) {
        ArmDoneTimer(Clock::duration::min());
        return;
    }
    if (stream == nullptr) {
        ArmDoneTimer(playing.front().due - now);
        return;
    }
    if (now - playing.front().due > kHeldAfter) {
        Discard(stream);
        return;
    }
    if (now - timing.answeredAt >= kRefresh)
        Ask(stream, now);
    // Next: when the oldest block ends by the server's last word, or a while.
    Clock::duration wait = kPoll;
    if (known && timing.playing && now - timing.at < kCarryOn) {
        const std::int64_t left = static_cast<std::int64_t>(playing.front().end) - heard;
        wait = std::min<Clock::duration>(
            DurationOf(streamSpec, static_cast<std::uint64_t>(std::max<std::int64_t>(left, 0))), kCarryOn);
    }
    ArmDoneTimer(wait);
}

// The server has held the oldest block too long: what it holds goes, and the blocks are reported
// played once it has gone and the sink plays again.
void HWAVEOUT__::Discard(pa_stream* stream)
{
    hold = Hold::Flushing;
    timing.known = false;  // the flush moves the server's write index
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

// The server's word comes a moment after the stream ran out, and may cross a write on its way:
// while the last write should still be playing (by the device's own estimate, with half a block
// to spare), the stream it speaks of is the one before that write.
void HWAVEOUT__::OnUnderflow(pa_stream*, void* self)
{
    auto* device = static_cast<HWAVEOUT__*>(self);
    const auto now = Clock::now();
    if (now + kStaleUnderflow < device->runsOut)
        return;
    device->ranOutAt = now;
}

void HWAVEOUT__::OnSuspended(pa_stream* stream, void* self)
{
    auto* device = static_cast<HWAVEOUT__*>(self);
    if (device->hold == Hold::Flushed && pa_stream_is_suspended(stream) <= 0)
        device->Release(Clock::now());
}

// The held sound is gone: its blocks are reported, and the next block starts the stream afresh.
void HWAVEOUT__::Release(Clock::time_point now)
{
    hold = Hold::None;
    while (!playing.empty()) {
        WAVEHDR* header = playing.front().header;
        playing.pop_front();
        header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
        Notify(window, MM_WOM_DONE, this, header);
    }
    steering.Restart();
    converter = RateConverter(sampleSpec.channels);
    runsOut = now;
    if (pa_stream* stream = connection.ReadyStream())
        Ask(stream, now);
    ArmDoneTimer(Clock::duration::min());
}

// Sets the timer `wait` from now; Clock::duration::min() clears it.
void HWAVEOUT__::ArmDoneTimer(Clock::duration wait)
{
    if (wait == Clock::duration::min()) {
        connection.Api()->time_restart(doneTimer, nullptr);
        return;
    }
    struct timeval when {};
    pa_timeval_add(pa_gettimeofday(&when),
                   static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::max(wait, Clock::duration::zero()))
                                              .count()));
    connection.Api()->time_restart(doneTimer, &when);
}

void HWAVEOUT__::OnDoneTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self)
{
    static_cast<HWAVEOUT__*>(self)->Check(Clock::now());
}

extern "C" MMRESULT waveOutOpen(LPHWAVEOUT device, UINT deviceId, LPCWAVEFORMATEX format,
                                DWORD_PTR callback, DWORD_PTR /*instance*/, DWORD flags)
{
    return OpenDevice(device, deviceId, format, callback, flags);
}

extern "C" MMRESULT waveOutPrepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT size)
{
    return PrepareHeader(device, header, size);
}

extern "C" MMRESULT waveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT size)
{
    return Enqueue(device, header, size);
}

extern "C" MMRESULT waveOutClose(HWAVEOUT device)
{
    return CloseDevice(device);
}
