// What the capture and the playback device share: the stream format as the server takes it, the
// checks of the waveform calls' arguments, and opening, preparing, queueing and closing. Each of
// the two device types has a window and a sample format, Lock(), Open(), Prepared(), Accept() and
// Close().
#pragma once

#include "winapi.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

namespace wave_device {

// Empty for a null format, for channels or a rate out of range, and for any tag and sample size
// but the three below. The block alignment and byte rate in `format` are not looked at.
inline std::optional<pa_sample_spec> SampleSpecFor(const WAVEFORMATEX* format)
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

// Rounded down: 16-bit mono at 11025 Hz is 22050 bytes a second and gives 22.
inline std::uint32_t BytesPerMillisecond(const pa_sample_spec& sampleSpec)
{
    return static_cast<std::uint32_t>(std::max<std::size_t>(1, pa_bytes_per_second(&sampleSpec) / 1000));
}

// Posting only queues the message, so the mainloop thread does not wait for the window to handle
// it. With CALLBACK_NULL there is no window, and WHDR_DONE is the only sign.
inline void Notify(HWND window, UINT message, void* device, WAVEHDR* header)
{
    if (window != nullptr)
        PostMessageA(window, message, reinterpret_cast<WPARAM>(device), reinterpret_cast<LPARAM>(header));
}

// Must come before Notify: a program that answers the message by queueing the block again would be
// refused while WHDR_INQUEUE is set. WHDR_PREPARED stays, so the block needs no new preparing.
inline void MarkDone(WAVEHDR* header)
{
    header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
}

template <class Device>
MMRESULT Open(Device** device, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback, DWORD flags)
{
    if (device == nullptr)
        return MMSYSERR_INVALPARAM;
    if (flags != CALLBACK_WINDOW && flags != CALLBACK_NULL)
        return MMSYSERR_INVALFLAG;
    const std::optional<pa_sample_spec> sampleSpec = SampleSpecFor(format);
    if (!sampleSpec)
        return WAVERR_BADFORMAT;
    if (deviceId != WAVE_MAPPER && deviceId != 0)
        return MMSYSERR_BADDEVICEID;

    auto opened = std::make_unique<Device>();
    // The window and the format must be set before the device's own Open(), which works out its
    // buffer sizes from the format and starts the thread that uses both.
    opened->window = flags == CALLBACK_WINDOW ? reinterpret_cast<HWND>(callback) : nullptr;
    opened->sampleSpec = *sampleSpec;
    if (!opened->Open())
        return MMSYSERR_BADDEVICEID;
    *device = opened.release();
    return MMSYSERR_NOERROR;
}

// Success is zero, so callers can test the result as a condition. It runs before the lock is
// taken, since a null device has none to take.
inline MMRESULT CheckHeader(const void* device, const WAVEHDR* header, UINT size)
{
    if (device == nullptr)
        return MMSYSERR_INVALHANDLE;
    if (header == nullptr || size < sizeof(WAVEHDR) || header->lpData == nullptr)
        return MMSYSERR_INVALPARAM;
    return MMSYSERR_NOERROR;
}

template <class Device>
MMRESULT Prepare(Device* device, WAVEHDR* header, UINT size)
{
    if (const MMRESULT bad = CheckHeader(device, header, size))
        return bad;
    const auto lock = device->Lock();
    header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_PREPARED;
    device->Prepared(header);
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
    // The flags change under the same lock as Accept(), so the mainloop thread cannot finish the
    // block before it is marked as queued.
    header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    header->dwBytesRecorded = 0;
    device->Accept(header);
    return MMSYSERR_NOERROR;
}

template <class Device>
MMRESULT Close(Device* device)
{
    if (device == nullptr)
        return MMSYSERR_INVALHANDLE;
    std::unique_ptr<Device> owned(device);
    // Ends the mainloop thread first; its callbacks use the device's members, which `owned`
    // destroys on return. The handle is invalid afterwards.
    owned->Close();
    return MMSYSERR_NOERROR;
}

} // namespace wave_device
