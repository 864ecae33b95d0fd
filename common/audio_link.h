// What the sender and the receiver agree on: the stream format, the audio block and the port.
// Nothing of this is announced on the wire; both programs compile these definitions.
#pragma once

#include "platform.h"

#include <atomic>
#include <cstddef>

constexpr int BLOCK_BYTES = 512;     // bytes (= µ-law samples) in one block and one datagram: 32 ms
constexpr int BLOCK_COUNT = 3;       // blocks owned by each program: 96 ms
constexpr int STREAM_PORT = 26002;   // the receiver binds it, the sender sends to it

// The alignment the receiver's busy flag needs: it is an atomic word on a header's dwUser.
constexpr std::size_t BUSY_FLAG_ALIGNMENT = std::atomic_ref<DWORD_PTR>::required_alignment;

// A program's audio blocks: the headers in one array, the data areas in one contiguous array,
// block i's area starting at byte BLOCK_BYTES * i. Kept in static storage for the whole process.
// Windows packs WAVEHDR to 1 byte, so the header array is aligned for the busy flag here, and with
// it the dwUser of every header (checked below).
struct AudioBlocks {
    alignas(BUSY_FLAG_ALIGNMENT) WAVEHDR headers[BLOCK_COUNT];
    char data[BLOCK_COUNT * BLOCK_BYTES];
};
static_assert(alignof(AudioBlocks) % BUSY_FLAG_ALIGNMENT == 0 &&
                  offsetof(AudioBlocks, headers) % BUSY_FLAG_ALIGNMENT == 0,
              "the header array is aligned for the busy flag");
static_assert(offsetof(WAVEHDR, dwUser) % BUSY_FLAG_ALIGNMENT == 0 &&
                  sizeof(WAVEHDR) % BUSY_FLAG_ALIGNMENT == 0,
              "and so is the dwUser of every header in it");

// G.711 µ-law, 16000 samples/s, mono, one byte per sample.
void FillStreamFormat(WAVEFORMATEX* format);

// Sets block i's header to point at data area i, 512 bytes long, every other field 0.
void SetUpBlock(AudioBlocks* blocks, int i);
