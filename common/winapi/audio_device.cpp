// Waveform audio devices over libpulse (PipeWire's PulseAudio server speaks the same protocol).
//
// Each open device owns one stream on the default device of the server, served by a mainloop
// thread of its own (PulseConnection). The server takes the stream format as it stands (µ-law at
// 16000 Hz mono included), so no conversion happens here. Notifications go to the device's
// window with PostMessageA.
//
// Capture copies the sound into the oldest added block as the server delivers it, on the
// mainloop thread, and posts MM_WIM_DATA when the block is full. While no block is added the
// sound is discarded, so capture never falls behind real time.
//
// Playback hands each written block to the server at once, from the writing thread, and posts
// MM_WOM_DONE when the server has played it, so the blocks a program keeps queued are the real
// queue and the server holds only a short cushion in front of them.
//
// When the server goes away, a device keeps its blocks moving (capture waits, playback reports
// blocks played on time) and connects again by itself when the server is back.
#include "winapi.h"

#include "pulse_connection.h"

#include <algorithm>
#include <chrono>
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

namespace {

// The cushion in the server in front of the program's blocks: a stream that starts, or starts
// again after running dry, is led in by this much silence, which absorbs the jitter of arrivals.
constexpr int kCushionMs = 16;

// How many of a new stream's first latency reports are not yet to be trusted.
constexpr int kUnsettledReports = 1;

// MM_WOM_DONE may go this much before the block's last sample has left the server, so that a
// timer that fires a hair early does not have to wait again.
constexpr auto kDoneTolerance = std::chrono::microseconds(500);

std::chrono::microseconds DurationOf(const pa_sample_spec& sampleSpec, std::size_t bytes)
{
    return std::chrono::microseconds(pa_bytes_to_usec(bytes, &sampleSpec));
}

} // namespace

struct HWAVEOUT__ {
    struct Playing {
        WAVEHDR* header;
        Clock::time_point playedAt;  // when its last sample has left the server
    };

    HWND window = nullptr;
    pa_sample_spec sampleSpec{};
    PulseConnection connection;
    // With the connection's lock held:
    std::deque<Playing> playing;  // handed to the server, in order, not yet played
    Clock::time_point queueEnd{};  // when all handed to the server will have been played
    int timingReports = 0;         // how often the stream has reported its latency
    pa_time_event* doneTimer = nullptr;

    PulseConnection::Lock Lock() { return PulseConnection::Lock(connection); }
    bool Open();
    void Close();
    void Accept(WAVEHDR* header);
    void Write(pa_stream* stream, const char* sound, std::size_t length);
    void ArmDoneTimer();
    static void OnDoneTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                            void* self);
};

bool HWAVEOUT__::Open()
{
    // tlength and minreq ask the server for a device latency of (tlength - 2 minreq) / 2 = 32 ms
    // and for more sound at most once a block. Blocks are written when they come, whatever the
    // server has asked for, so neither delays a block.
    const std::uint32_t ms = BytesPerMillisecond(sampleSpec);
    PulseConnection::Setup setup;
    setup.direction = PA_STREAM_PLAYBACK;
    setup.sampleSpec = sampleSpec;
    setup.attr.maxlength = 256 * ms;
    setup.attr.tlength = 128 * ms;
    setup.attr.prebuf = 32 * ms;  // start (again) once a block is there
    setup.attr.minreq = 32 * ms;
    setup.attr.fragsize = static_cast<std::uint32_t>(-1);
    setup.flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING |
                                                 PA_STREAM_ADJUST_LATENCY |
                                                 PA_STREAM_AUTO_TIMING_UPDATE);
    setup.streamName = "Sound from the network";
    setup.onNewStream = [this](pa_stream*) { timingReports = 0; };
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

void HWAVEOUT__::Write(pa_stream* stream, const char* sound, std::size_t length)
{
    if (length > 0)
        pa_stream_write(stream, sound, length, nullptr, 0, PA_SEEK_RELATIVE);
}

// Hands one block to the server and notes when it will have been played.
//
// How much sound is still ahead of the block comes from the server's latency, which follows the
// device's clock (and so takes the drift between sender and receiver into the program's queue,
// where the receiver's bound on blocks takes it out). A new stream reports nothing until its
// first timing update, and its first report after that is still off; until the server has
// reported twice, and whenever it reports 0, our own count of what was handed over and when
// stands in. With no server, the block is played into nothing, in its own time.
void HWAVEOUT__::Accept(WAVEHDR* header)
{
    const auto now = Clock::now();
    if (pa_stream* stream = connection.ReadyStream()) {
        pa_usec_t reported = 0;
        int negative = 0;
        if (pa_stream_get_latency(stream, &reported, &negative) < 0 || negative != 0)
            reported = 0;
        if (reported > 0 && ++timingReports > kUnsettledReports)
            queueEnd = now + std::chrono::microseconds(reported);
        const auto cushion = std::chrono::milliseconds(kCushionMs);
        const auto ahead = std::max(queueEnd - now, Clock::duration::zero());
        if (ahead < cushion / 2) {
            // Running dry (or starting): lead the block in with silence up to the cushion.
            const auto lead = std::chrono::duration_cast<std::chrono::microseconds>(cushion - ahead);
            const std::vector<char> silence(pa_usec_to_bytes(lead.count(), &sampleSpec),
                                            SilenceByte(sampleSpec));
            Write(stream, silence.data(), silence.size());
            queueEnd = now + cushion;
        }
        Write(stream, header->lpData, header->dwBufferLength);
    }
    queueEnd = std::max(queueEnd, now) + DurationOf(sampleSpec, header->dwBufferLength);
    playing.push_back({header, queueEnd});
    // The timer is set for the oldest block; moving it wakes the mainloop thread, so only a
    // block that is the oldest sets it.
    if (playing.size() == 1)
        ArmDoneTimer();
}

void HWAVEOUT__::ArmDoneTimer()
{
    if (playing.empty()) {
        connection.Api()->time_restart(doneTimer, nullptr);
        return;
    }
    const auto wait = std::max(playing.front().playedAt - Clock::now(), Clock::duration::zero());
    struct timeval when {};
    pa_timeval_add(pa_gettimeofday(&when),
                   static_cast<pa_usec_t>(
                       std::chrono::duration_cast<std::chrono::microseconds>(wait).count()));
    connection.Api()->time_restart(doneTimer, &when);
}

void HWAVEOUT__::OnDoneTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self)
{
    auto* device = static_cast<HWAVEOUT__*>(self);
    const auto now = Clock::now() + kDoneTolerance;
    while (!device->playing.empty() && device->playing.front().playedAt <= now) {
        WAVEHDR* header = device->playing.front().header;
        device->playing.pop_front();
        header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
        Notify(device->window, MM_WOM_DONE, device, header);
    }
    device->ArmDoneTimer();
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
