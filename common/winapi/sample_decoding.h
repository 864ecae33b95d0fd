// Blocks as the program writes them (µ-law, 8-bit or 16-bit PCM) turned into the 16-bit samples
// the playback engine works on.
#pragma once

#include <pulse/sample.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// The 16-bit sample of a G.711 µ-law code word.
std::int16_t FromMuLaw(std::uint8_t code);

// Appends the samples of `bytes` bytes of sound in the format of `sampleSpec` to `out`.
void DecodeSamples(const pa_sample_spec& sampleSpec, const char* data, std::size_t bytes,
                   std::vector<std::int16_t>& out);
