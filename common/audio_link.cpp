/*
 * Zeroes and refills caller-owned wave structures, the stream format or one block's header, and
 * keeps no state itself.
 */
#include "audio_link.h"

#include <cstring>

void FillStreamFormat(WAVEFORMATEX* format)
{
    std::memset(format, 0, sizeof *format);
    format->wFormatTag = WAVE_FORMAT_MULAW;
    format->nChannels = 1;
    format->nSamplesPerSec = 16000;
    format->nAvgBytesPerSec = 16000;
    format->nBlockAlign = 1;
    format->wBitsPerSample = 8;
    format->cbSize = 0;
}

void SetUpBlock(AudioBlocks* blocks, int i)
{
    WAVEHDR* header = &blocks->headers[i];
    // Wipes dwFlags and dwUser too, so the header must not be prepared or queued at this point.
    std::memset(header, 0, sizeof *header);
    header->lpData = &blocks->data[static_cast<std::size_t>(BLOCK_BYTES) * i];
    header->dwBufferLength = BLOCK_BYTES;
}
