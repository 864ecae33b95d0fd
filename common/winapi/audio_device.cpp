// Waveform audio devices over libpulse (PipeWire's PulseAudio server speaks the same protocol).
//
// Each open device owns one worker thread and one pa_simple stream on the default device of the
// server. The server takes the stream format as it stands (µ-law at 16000 Hz mono included), so
// no conversion happens here. Notifications go to the device's window with PostMessageA.
//
// Capture reads the server's stream one block at a time into the oldest added block and posts
// MM_WIM_DATA when it is full. While no block is added the sound is read and discarded, so capture
// never falls behind real time.
//
// Playback hands each written block to the server as soon as it arrives and posts MM_WOM_DONE
// when the server has played it, so the blocks a program keeps queued are the real queue and the
// server holds only a short cushion in front of them.
//
// When the server goes away, a device keeps its blocks moving (capture waits, playback reports
// blocks played on time) and connects again by itself when the server is back.
#include "winapi.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <errno.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReconnectPause = std::chrono::milliseconds(100);

struct PulseStreamDeleter {
    void operator()(pa_simple* s) const { pa_simple_free(s); }
};
using PulseStream = std::unique_ptr<pa_simple, PulseStreamDeleter>;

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

const char* ApplicationName()
{
    return program_invocation_short_name != nullptr ? program_invocation_short_name : "orvel";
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

// One block's worth of bytes in the given format: the unit of reading when no block is added.
std::size_t BytesPerMillisecond(const pa_sample_spec& sampleSpec)
{
    return std::max<std::size_t>(1, pa_bytes_per_second(&sampleSpec) / 1000);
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
    PulseStream stream = opened->Connect();
    if (!stream)
        return MMSYSERR_BADDEVICEID;
    // The worker runs from now on: capture reads (and discards) at once, so nothing older than
    // waveInStart reaches a block.
    opened->worker = std::thread(&Device::Run, opened.get(), std::move(stream));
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
    std::lock_guard lock(device->mutex);
    header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

// Hands a prepared block that is not queued yet to the device's worker.
template <class Device>
MMRESULT Enqueue(Device* device, WAVEHDR* header, UINT size, std::deque<WAVEHDR*> Device::*queue)
{
    if (const MMRESULT bad = CheckHeader(device, header, size))
        return bad;
    {
        std::lock_guard lock(device->mutex);
        if ((header->dwFlags & WHDR_PREPARED) == 0)
            return WAVERR_UNPREPARED;
        if ((header->dwFlags & WHDR_INQUEUE) != 0)
            return WAVERR_STILLPLAYING;
        header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
        header->dwBytesRecorded = 0;
        (device->*queue).push_back(header);
    }
    device->wake.notify_all();
    return MMSYSERR_NOERROR;
}

template <class Device>
MMRESULT CloseDevice(Device* device)
{
    if (device == nullptr)
        return MMSYSERR_INVALHANDLE;
    {
        std::lock_guard lock(device->mutex);
        device->stopping = true;
    }
    device->wake.notify_all();
    device->worker.join();
    std::unique_ptr<Device> owned(device);
    return MMSYSERR_NOERROR;
}

} // namespace

// ---- Capture --------------------------------------------------------------------------------

struct HWAVEIN__ {
    HWND window = nullptr;
    pa_sample_spec sampleSpec{};
    std::mutex mutex;
    std::deque<WAVEHDR*> added;     // filled in this order
    bool started = false;
    bool stopping = false;
    std::condition_variable wake;
    std::thread worker;

    void Run(PulseStream stream);
    PulseStream Connect() const;
};

namespace {

// A capture fragment of one 32 ms block of µ-law: the server sends each block as soon as it is
// complete. maxlength bounds what can pile up in the server if the reader stalls.
pa_buffer_attr CaptureAttributes(const pa_sample_spec& sampleSpec)
{
    const auto block = static_cast<std::uint32_t>(32 * BytesPerMillisecond(sampleSpec));
    pa_buffer_attr attr{};
    attr.maxlength = 8 * block;
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = block;
    return attr;
}

} // namespace

PulseStream HWAVEIN__::Connect() const
{
    const pa_buffer_attr attr = CaptureAttributes(sampleSpec);
    int error = 0;
    return PulseStream(pa_simple_new(nullptr, ApplicationName(), PA_STREAM_RECORD, nullptr,
                                     "capture", &sampleSpec, nullptr, &attr, &error));
}

void HWAVEIN__::Run(PulseStream stream)
{
    const std::size_t block = 32 * BytesPerMillisecond(sampleSpec);
    std::vector<char> discard(block);
    const pa_usec_t behindLimit = 3 * pa_usec_t{32000};  // more waiting in the server: catch up
    for (;;) {
        {
            std::unique_lock lock(mutex);
            if (stopping)
                return;
        }
        if (!stream) {
            stream = Connect();
            if (!stream) {
                std::unique_lock lock(mutex);
                wake.wait_for(lock, kReconnectPause, [this] { return stopping; });
                continue;
            }
        }

        // The oldest added block is the device's until it is reported; nobody else touches it.
        WAVEHDR* header = nullptr;
        {
            std::lock_guard lock(mutex);
            if (started && !added.empty())
                header = added.front();
        }
        int error = 0;
        const pa_usec_t waiting = pa_simple_get_latency(stream.get(), &error);
        const bool behind = waiting != static_cast<pa_usec_t>(-1) && waiting > behindLimit;
        char* target = (header != nullptr && !behind) ? header->lpData : discard.data();
        const std::size_t length =
            (header != nullptr && !behind) ? header->dwBufferLength : discard.size();
        if (length > 0 && pa_simple_read(stream.get(), target, length, &error) < 0) {
            stream.reset();  // the server went away: connect again
            continue;
        }
        if (target == discard.data())
            continue;

        {
            std::lock_guard lock(mutex);
            added.pop_front();
            header->dwBytesRecorded = static_cast<DWORD>(length);
            header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
        }
        Notify(window, MM_WIM_DATA, this, header);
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
    return Enqueue(device, header, size, &HWAVEIN__::added);
}

extern "C" MMRESULT waveInStart(HWAVEIN device)
{
    if (device == nullptr)
        return MMSYSERR_INVALHANDLE;
    std::lock_guard lock(device->mutex);
    device->started = true;
    return MMSYSERR_NOERROR;
}

extern "C" MMRESULT waveInClose(HWAVEIN device)
{
    return CloseDevice(device);
}

// ---- Playback -------------------------------------------------------------------------------

struct HWAVEOUT__ {
    struct Playing {
        WAVEHDR* header;
        Clock::time_point playedAt;  // when its last sample has left the server
    };

    HWND window = nullptr;
    pa_sample_spec sampleSpec{};
    std::mutex mutex;
    std::deque<WAVEHDR*> written;   // waiting to be handed to the server, in order
    std::deque<Playing> playing;    // handed over, in order, not yet played
    bool stopping = false;
    std::condition_variable wake;
    std::thread worker;

    void Run(PulseStream stream);
    PulseStream Connect() const;
    Clock::time_point Play(PulseStream& stream, WAVEHDR* header, Clock::time_point now);
    Clock::time_point queueEnd{};     // when all handed to the server will have been played
    int timingReports = 0;            // how often the stream has reported its latency
};

namespace {

// The cushion in the server in front of the program's blocks: a stream that starts, or starts
// again after running dry, is led in by this much silence, which absorbs the jitter of arrivals.
constexpr int kCushionMs = 16;

// How many of a new stream's first latency reports are not yet to be trusted.
constexpr int kUnsettledReports = 1;

pa_buffer_attr PlaybackAttributes(const pa_sample_spec& sampleSpec)
{
    const auto ms = static_cast<std::uint32_t>(BytesPerMillisecond(sampleSpec));
    pa_buffer_attr attr{};
    attr.maxlength = 256 * ms;
    attr.tlength = (kCushionMs + 2 * 32) * ms;  // the cushion and two blocks
    attr.prebuf = 32 * ms;                      // start (again) once a block is there
    attr.minreq = 8 * ms;
    attr.fragsize = static_cast<std::uint32_t>(-1);
    return attr;
}

std::chrono::microseconds DurationOf(const pa_sample_spec& sampleSpec, std::size_t bytes)
{
    return std::chrono::microseconds(pa_bytes_to_usec(bytes, &sampleSpec));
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

} // namespace

PulseStream HWAVEOUT__::Connect() const
{
    const pa_buffer_attr attr = PlaybackAttributes(sampleSpec);
    int error = 0;
    return PulseStream(pa_simple_new(nullptr, ApplicationName(), PA_STREAM_PLAYBACK, nullptr,
                                     "playback", &sampleSpec, nullptr, &attr, &error));
}

// Hands one block to the server and says when it will have been played.
//
// How much sound is still ahead of the block comes from the server's latency, which follows the
// device's clock (and so takes the drift between sender and receiver into the program's queue,
// where the receiver's bound on blocks takes it out). A new stream reports 0 until its first
// timing update, and its first report after that is still off; until the server has reported
// twice, and whenever it reports 0, our own count of what was handed over and when stands in.
Clock::time_point HWAVEOUT__::Play(PulseStream& stream, WAVEHDR* header, Clock::time_point now)
{
    const auto duration = DurationOf(sampleSpec, header->dwBufferLength);
    if (!stream) {
        stream = Connect();
        timingReports = 0;
    }
    if (!stream) {
        // No server: the block is played into nothing, in its own time.
        queueEnd = std::max(queueEnd, now) + duration;
        return queueEnd;
    }

    int error = 0;
    const pa_usec_t reported = pa_simple_get_latency(stream.get(), &error);
    if (reported == static_cast<pa_usec_t>(-1)) {
        stream.reset();
        queueEnd = std::max(queueEnd, now) + duration;
        return queueEnd;
    }
    const auto cushion = std::chrono::milliseconds(kCushionMs);
    if (reported > 0 && ++timingReports > kUnsettledReports)
        queueEnd = now + std::chrono::microseconds(reported);
    const auto ahead = std::max(queueEnd - now, Clock::duration::zero());
    if (ahead < cushion / 2) {
        // Running dry (or starting): lead the block in with silence up to the cushion.
        const std::size_t bytes =
            pa_usec_to_bytes(std::chrono::duration_cast<std::chrono::microseconds>(cushion - ahead).count(),
                             &sampleSpec);
        std::vector<char> silence(bytes, SilenceByte(sampleSpec));
        if (!silence.empty() &&
            pa_simple_write(stream.get(), silence.data(), silence.size(), &error) < 0) {
            stream.reset();
        }
        queueEnd = now + cushion;
    }
    if (stream && header->dwBufferLength > 0 &&
        pa_simple_write(stream.get(), header->lpData, header->dwBufferLength, &error) < 0) {
        stream.reset();
    }
    // A write that had to wait for room ends later than it began.
    queueEnd = std::max(queueEnd, Clock::now()) + duration;
    return queueEnd;
}

void HWAVEOUT__::Run(PulseStream stream)
{
    std::unique_lock lock(mutex);
    for (;;) {
        if (stopping)
            return;
        const auto now = Clock::now();
        while (!playing.empty() && playing.front().playedAt <= now) {
            WAVEHDR* header = playing.front().header;
            playing.pop_front();
            header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
            lock.unlock();
            Notify(window, MM_WOM_DONE, this, header);
            lock.lock();
        }
        if (!written.empty()) {
            WAVEHDR* header = written.front();
            written.pop_front();
            lock.unlock();
            const auto playedAt = Play(stream, header, Clock::now());
            lock.lock();
            playing.push_back({header, playedAt});
            continue;
        }
        if (playing.empty())
            wake.wait(lock, [this] { return stopping || !written.empty(); });
        else
            wake.wait_until(lock, playing.front().playedAt,
                            [this] { return stopping || !written.empty(); });
    }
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
    return Enqueue(device, header, size, &HWAVEOUT__::written);
}

extern "C" MMRESULT waveOutClose(HWAVEOUT device)
{
    return CloseDevice(device);
}
