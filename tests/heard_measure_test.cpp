// The measure the stream tests hear blocks by: a block the receiver played at a steered rate is
// found, at any rate it may steer to and wherever its samples fall between the block's own, and
// when it is heard in two parts with silence between them; one stretched further, or with a
// stretch of it silent, is not.
#include "pulse_server.h"
#include "playback/rate_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t MuLaw(std::int16_t sample)
{
    const int sign = sample < 0 ? 0x80 : 0;
    int magnitude = std::min((sample < 0 ? -static_cast<int>(sample) : sample) + 0x84, 32767);
    int exponent = 7;
    for (int mask = 0x4000; (magnitude & mask) == 0 && exponent > 0; mask >>= 1)
        --exponent;
    return static_cast<std::uint8_t>(~(sign | (exponent << 4) | ((magnitude >> (exponent + 3)) & 0x0F)));
}

// Two blocks of other sound, then `block` through the rate converter at `step`, then one more.
Bytes PlayedAt(const Bytes& block, double step, std::uint32_t seed)
{
    RateConverter converter(1);
    converter.SetStep(step);
    std::vector<std::int16_t> out;
    for (const Bytes& part : {TestPattern(2 * block.size(), seed + 1000), block, TestPattern(block.size(), seed + 2000)}) {
        const std::vector<std::int16_t> linear = Linear(part);
        converter.Convert(linear.data(), linear.size(), out);
    }
    Bytes recording;
    for (const std::int16_t s : out)
        recording.push_back(MuLaw(s));
    return recording;
}

TEST(HeardMeasure, FindsABlockAtEveryRateTheReceiverSteersTo)
{
    for (const double step : {0.99, 0.993, 0.997, 0.999, 1.001, 1.003, 1.005, 1.007, 1.0099})
        for (std::uint32_t seed = 1; seed <= 40; ++seed)
            EXPECT_GE(FindLike(PlayedAt(TestPattern(512, seed), step, seed), TestPattern(512, seed)), 0)
                << "a block played at a rate ratio of " << step << " (pattern " << seed << ") is not found";
}

TEST(HeardMeasure, FindsABlockHeardInTwoPartsWithSilenceBetween)
{
    for (const std::size_t splitAt : {100, 300, 448, 470})
        for (std::uint32_t seed = 1; seed <= 20; ++seed) {
            const Bytes block = TestPattern(512, seed);
            Bytes split(block.begin(), block.begin() + static_cast<long>(splitAt));
            split.insert(split.end(), 640, 0xFF);  // 40 ms
            split.insert(split.end(), block.begin() + static_cast<long>(splitAt), block.end());
            EXPECT_GE(FindLike(PlayedAt(split, 1.004, seed), block), 0)
                << "a block heard in two parts, split at sample " << splitAt << ", is not found";
        }
}

TEST(HeardMeasure, FindsABlockWhoseEndIsStillHeldBackOnlyWhenHalfOfItIsHeard)
{
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        const Bytes block = TestPattern(512, seed);
        for (const auto& [heardPart, found] : {std::pair{320, true}, std::pair{192, false}}) {
            Bytes recording = TestPattern(512, seed + 1000);
            recording.insert(recording.end(), block.begin(), block.begin() + heardPart);
            recording.insert(recording.end(), 640, 0xFF);
            EXPECT_EQ(FindLike(recording, block) >= 0, found)
                << "a block of which the first " << heardPart << " samples are heard";
        }
    }
}

TEST(HeardMeasure, DoesNotFindABlockStretchedFurtherOrCut)
{
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        const Bytes block = TestPattern(512, seed);
        Bytes fast;  // 3 % fast, past what the converter steers to: every 33rd sample left out
        for (std::size_t i = 0; i < block.size(); ++i)
            if (i % 33 != 32)
                fast.push_back(block[i]);
        EXPECT_LT(FindLike(PlayedAt(fast, 1.0, seed), block), 0) << "a block 3 % fast is found";
        Bytes cut = block;
        std::fill(cut.begin() + 200, cut.begin() + 264, 0xFF);
        EXPECT_LT(FindLike(PlayedAt(cut, 1.005, seed), block), 0) << "a block with 4 ms of it silent is found";
    }
}

} // namespace
