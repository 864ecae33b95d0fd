// The playback device's rate converter on known sound.
#include "playback/rate_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace {

using Samples = std::vector<std::int16_t>;

Samples Noise(std::size_t n, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(-20000, 20000);
    Samples s(n);
    for (auto& v : s)
        v = static_cast<std::int16_t>(value(random));
    return s;
}

Samples Tone(std::size_t n, double hz, double phase = 0)
{
    Samples s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<std::int16_t>(std::lround(
            12000 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000 + phase)));
    return s;
}

// Converts `in` in blocks of 512 frames, at the step `stepFor(block)` asks for.
Samples ConvertBlocks(RateConverter& converter, const Samples& in, double (*stepFor)(std::size_t))
{
    Samples out;
    for (std::size_t at = 0, block = 0; at < in.size(); at += 512, ++block) {
        converter.SetStep(stepFor(block));
        converter.Convert(in.data() + at, std::min<std::size_t>(512, in.size() - at), out);
    }
    return out;
}

TEST(RateConverter, AtStepOneTheOutputIsTheInputAtOnce)
{
    RateConverter converter;
    const Samples in = Noise(std::size_t{512} * 20, 1);
    Samples out;
    for (std::size_t at = 0; at < in.size(); at += 512) {
        converter.Convert(in.data() + at, 512, out);
        ASSERT_EQ(out.size(), at + 512) << "frames held back at step 1";
    }
    EXPECT_EQ(out, in);
    EXPECT_TRUE(converter.Exact());
}

TEST(RateConverter, AStepPlaysThatMuchFasterOrSlower)
{
    for (const double step : {1.008, 1.002, 0.998, 0.992}) {
        SCOPED_TRACE(step);
        RateConverter converter;
        const Samples in = Tone(std::size_t{16000} * 4, 440);
        converter.SetStep(step);
        Samples out;
        converter.Convert(in.data(), in.size(), out);
        const double expected = static_cast<double>(in.size()) / step;
        EXPECT_NEAR(static_cast<double>(out.size()), expected, RateConverter::kHalfTaps + 2.0);
    }
}

// A tone resampled stays a clean tone: its samples follow the same sine, stretched in time.
TEST(RateConverter, SteeredSoundIsTheSameSoundStretched)
{
    RateConverter converter;
    const double step = 1.005;
    const Samples in = Tone(16000, 1000);
    converter.SetStep(step);
    Samples out;
    converter.Convert(in.data(), in.size(), out);
    double worst = 0;
    for (std::size_t i = 20; i + 20 < out.size(); ++i) {
        const double t = static_cast<double>(i) * step;
        const double ideal = 12000 * std::sin(2 * std::numbers::pi * 1000 * t / 16000);
        worst = std::max(worst, std::abs(out[i] - ideal));
    }
    EXPECT_LT(worst, 12000 * 0.01) << "more than 1% of the tone's amplitude off";
}

// Back to step 1 the converter finishes at a whole frame, and from there it is exact again:
// the output is the input, shifted by the whole frames the steering took out.
TEST(RateConverter, BackAtStepOneItIsExactAgainAtAWholeFrame)
{
    for (const double step : {1.003, 0.997}) {
        SCOPED_TRACE(step);
        RateConverter converter;
        const Samples in = Noise(std::size_t{512} * 40, 7);
        const Samples out = ConvertBlocks(converter, in, step > 1 ? +[](std::size_t b) { return b < 10 ? 1.003 : 1.0; }
                                                                  : +[](std::size_t b) { return b < 10 ? 0.997 : 1.0; });
        EXPECT_TRUE(converter.Exact());
        // The last 20 blocks of input appear unchanged at the end of the output.
        const Samples tail(in.end() - 512L * 20, in.end());
        ASSERT_GE(out.size(), tail.size());
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), out.end() - static_cast<long>(tail.size())))
            << "not exact after the steering ended";
        const long shift = static_cast<long>(in.size()) - static_cast<long>(out.size());
        EXPECT_NEAR(static_cast<double>(shift), 512 * 10 * (step - 1), 3.0);
    }
}

// No jump anywhere: a low tone steered on and off by block changes smoothly at every sample.
TEST(RateConverter, TheSoundNeverJumps)
{
    RateConverter converter;
    const Samples in = Tone(std::size_t{512} * 60, 200);
    const Samples out = ConvertBlocks(converter, in, [](std::size_t b) {
        static const double steps[] = {1.0, 1.008, 1.008, 1.0, 0.992, 0.995, 1.0, 1.0, 1.002, 1.0};
        return steps[b % 10];
    });
    // A 200 Hz tone of amplitude 12000 moves at most 2 pi 200 / 16000 * 12000 = 943 a sample.
    int worst = 0;
    for (std::size_t i = 1; i < out.size(); ++i)
        worst = std::max(worst, std::abs(out[i] - out[i - 1]));
    EXPECT_LT(worst, 1000);
}

TEST(RateConverter, DrainHandsOutWhatWaitsAndStartsExact)
{
    RateConverter converter;
    const Samples in = Noise(std::size_t{512} * 3, 9);
    converter.SetStep(1.004);
    Samples out;
    converter.Convert(in.data(), in.size(), out);
    const std::size_t converted = out.size();
    converter.Drain(out);
    EXPECT_GT(out.size(), converted) << "nothing was waiting";
    EXPECT_LE(out.size() - converted, static_cast<std::size_t>(RateConverter::kHalfTaps + 1));
    EXPECT_TRUE(converter.Exact());
    const Samples next = Noise(512, 10);
    Samples after;
    converter.Convert(next.data(), next.size(), after);
    EXPECT_EQ(after, next);
}

TEST(RateConverter, ChannelsStayApart)
{
    RateConverter converter(2);
    Samples in;
    for (int i = 0; i < 16000; ++i) {
        in.push_back(10000);
        in.push_back(-10000);
    }
    converter.SetStep(1.006);
    Samples out;
    converter.Convert(in.data(), in.size() / 2, out);
    ASSERT_EQ(out.size() % 2, 0u);
    for (std::size_t i = 40; i + 40 < out.size(); i += 2) {
        ASSERT_NEAR(out[i], 10000, 2);
        ASSERT_NEAR(out[i + 1], -10000, 2);
    }
}

} // namespace
