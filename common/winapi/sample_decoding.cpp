/*
 * Turns blocks of sound into 16-bit samples appended to the caller's vector. The µ-law path looks
 * each byte up in a table that FromMuLaw fills on the first call.
 */
#include "sample_decoding.h"

#include <array>

std::int16_t FromMuLaw(std::uint8_t code)
{
    // Code words arrive inverted: 0xFF gives u = 0, magnitude 0x84 and sample 0, while 0x00 gives
    // 252 << 7 = 32256 and sample -32124.
    const int u = ~code & 0xFF;
    const int magnitude = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return static_cast<std::int16_t>((u & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84);
}

void DecodeSamples(const pa_sample_spec& sampleSpec, const char* data, std::size_t bytes,
                   std::vector<std::int16_t>& out)
{
    static const auto muLaw = [] {
        std::array<std::int16_t, 256> table{};
        for (int code = 0; code < 256; ++code)
            table[static_cast<std::size_t>(code)] = FromMuLaw(static_cast<std::uint8_t>(code));
        return table;
    }();
    const auto* in = reinterpret_cast<const std::uint8_t*>(data);
    switch (sampleSpec.format) {
    case PA_SAMPLE_ULAW:
        for (std::size_t i = 0; i < bytes; ++i)
            out.push_back(muLaw[in[i]]);
        break;
    case PA_SAMPLE_U8:
        for (std::size_t i = 0; i < bytes; ++i)
            out.push_back(static_cast<std::int16_t>((in[i] - 128) * 256));
        break;
    default:  // S16LE
        // An odd last byte is half a sample and is left out.
        for (std::size_t i = 0; i + 1 < bytes; i += 2)
            out.push_back(static_cast<std::int16_t>(in[i] | (in[i + 1] << 8)));
        break;
    }
}
