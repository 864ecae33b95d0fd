// The capture device over libpulse: one record stream on the server's default source, served by
// a mainloop thread of its own (PulseConnection), that takes the stream format as it stands (the
// server delivers µ-law at 16000 Hz mono itself).
//
// The sound is copied into the oldest added block as the server delivers it, on the mainloop
// thread, and MM_WIM_DATA is posted to the device's window when the block is full. While no block
// is added the sound is discarded, so capture never falls behind real time. When the server goes
// away the blocks wait; the stream connects again by itself when the server is back.
#include "pulse_connection.h"
#include "wave_device.h"

#include <cstring>
#include <deque>
#include <mutex>

namespace {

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
    void Prepared(WAVEHDR*) {}
    void Accept(WAVEHDR* header) { added.push_back(header); }
    void Take(const char* sound, std::size_t length);
    static void OnReadable(pa_stream* stream, std::size_t length, void* self);
};

bool HWAVEIN__::Open()
{
    // A capture fragment of one 32 ms block: the server sends each block as soon as it is
    // complete (or in the smaller pieces its source runs in). maxlength bounds what can pile up in
    // the server if the mainloop thread stalls.
    const std::uint32_t block = 32 * wave_device::BytesPerMillisecond(sampleSpec);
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
    // From here on the stream runs: capture discards at once, so nothing older than waveInStart
    // reaches a block.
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
        wave_device::MarkDone(header);
        wave_device::Notify(window, MM_WIM_DATA, this, header);
        if (length == 0)
            return;
    }
}

void HWAVEIN__::OnReadable(pa_stream* stream, std::size_t, void* self)
{
    auto* device = static_cast<HWAVEIN__*>(self);
    const std::size_t block = 32 * std::size_t{wave_device::BytesPerMillisecond(device->sampleSpec)};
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
    return wave_device::Open(device, deviceId, format, callback, flags);
}

extern "C" MMRESULT waveInPrepareHeader(HWAVEIN device, LPWAVEHDR header, UINT size)
{
    return wave_device::Prepare(device, header, size);
}

extern "C" MMRESULT waveInAddBuffer(HWAVEIN device, LPWAVEHDR header, UINT size)
{
    return wave_device::Enqueue(device, header, size);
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
    return wave_device::Close(device);
}
