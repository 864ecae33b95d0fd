#include "rate_converter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace {

constexpr int kTaps = 2 * RateConverter::kHalfTaps;
constexpr int kPhases = 512;  // kernel rows per frame; positions between rows are interpolated

// While a fraction ends, the step stays at least this far from 1, so that it ends within
// 1 / kEndingDeviation output frames (125 ms at 16000 Hz).
constexpr double kEndingDeviation = 0.0005;

using Kernel = std::array<std::array<float, kTaps>, kPhases + 1>;

// Row p: the weights of frames -kHalfTaps + 1 .. kHalfTaps around a position p / kPhases past
// frame 0: a sinc under a Blackman window, scaled to sum 1. Row 0 is frame 0 alone.
Kernel MakeKernel()
{
    Kernel kernel{};
    for (int p = 0; p <= kPhases; ++p) {
        const double fraction = static_cast<double>(p) / kPhases;
        double sum = 0;
        std::array<double, kTaps> row{};
        for (int j = 0; j < kTaps; ++j) {
            const double x = (j - RateConverter::kHalfTaps + 1) - fraction;
            const double sinc = x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            const double t = std::numbers::pi * x / RateConverter::kHalfTaps;
            const double window = 0.42 + 0.5 * std::cos(t) + 0.08 * std::cos(2 * t);
            row[static_cast<std::size_t>(j)] = std::abs(x) < RateConverter::kHalfTaps ? sinc * window : 0.0;
            sum += row[static_cast<std::size_t>(j)];
        }
        for (int j = 0; j < kTaps; ++j)
            kernel[static_cast<std::size_t>(p)][static_cast<std::size_t>(j)] =
                static_cast<float>(row[static_cast<std::size_t>(j)] / sum);
    }
    return kernel;
}

const Kernel& TheKernel()
{
    static const Kernel kernel = MakeKernel();
    return kernel;
}

} // namespace

RateConverter::RateConverter(int channels)
    : channels_(channels),
      history_(static_cast<std::size_t>((kHalfTaps - 1) * channels), 0)
{
}

void RateConverter::SetStep(double step)
{
    wanted_ = std::clamp(step, 1.0 - kMaxDeviation, 1.0 + kMaxDeviation);
    if (wanted_ != 1.0 || fraction_ == 0.0) {
        step_ = wanted_;
        return;
    }
    // Back to 1 with a fraction left: on in the same direction until the next whole frame.
    if (step_ == 1.0)
        return;
    if (std::abs(step_ - 1.0) < kEndingDeviation)
        step_ = step_ > 1.0 ? 1.0 + kEndingDeviation : 1.0 - kEndingDeviation;
}

std::int16_t RateConverter::Interpolated(std::size_t frame, int channel) const
{
    const double at = fraction_ * kPhases;
    const auto p = std::min(static_cast<std::size_t>(at), std::size_t{kPhases - 1});
    const auto between = static_cast<float>(at - static_cast<double>(p));
    const auto& lower = TheKernel()[p];
    const auto& upper = TheKernel()[p + 1];
    float sum = 0;
    const std::size_t first = frame - (kHalfTaps - 1);
    for (std::size_t j = 0; j < kTaps; ++j) {
        const float weight = lower[j] + between * (upper[j] - lower[j]);
        sum += weight * static_cast<float>(history_[(first + j) * static_cast<std::size_t>(channels_) +
                                                    static_cast<std::size_t>(channel)]);
    }
    return static_cast<std::int16_t>(std::clamp(std::lround(sum), -32768L, 32767L));
}

void RateConverter::Convert(const std::int16_t* in, std::size_t frames, std::vector<std::int16_t>& out)
{
    const auto channels = static_cast<std::size_t>(channels_);
    history_.insert(history_.end(), in, in + frames * channels);
    const std::size_t held = history_.size() / channels;
    // The next output frame is at frame `at` of the history, plus fraction_.
    std::size_t at = kHalfTaps - 1;
    for (;;) {
        if (fraction_ == 0.0) {
            if (at >= held)
                break;
            out.insert(out.end(), history_.begin() + static_cast<long>(at * channels),
                       history_.begin() + static_cast<long>((at + 1) * channels));
        } else {
            if (at + kHalfTaps >= held)
                break;
            for (int c = 0; c < channels_; ++c)
                out.push_back(Interpolated(at, c));
        }
        const double next = fraction_ + step_;
        auto whole = static_cast<std::size_t>(next);
        fraction_ = next - static_cast<double>(whole);
        if (wanted_ == 1.0 && step_ != 1.0) {
            // Ending: at the first whole frame the position passes, it snaps to it (a shift of
            // less than |step - 1| of a frame) and goes on at step 1.
            if (step_ > 1.0 ? whole == 2 : whole == 0) {
                whole = step_ > 1.0 ? 2 : 1;
                fraction_ = 0.0;
            }
            if (fraction_ == 0.0)
                step_ = 1.0;
        }
        at += whole;
    }
    // Keep kHalfTaps - 1 frames before the next position.
    const std::size_t drop = std::min(at - (kHalfTaps - 1), held);
    history_.erase(history_.begin(), history_.begin() + static_cast<long>(drop * channels));
}

void RateConverter::Drain(std::vector<std::int16_t>& out)
{
    const auto channels = static_cast<std::size_t>(channels_);
    const std::size_t held = history_.size() / channels;
    std::size_t at = kHalfTaps - 1 + (fraction_ >= 0.5 ? 1 : 0);
    if (at < held)
        out.insert(out.end(), history_.begin() + static_cast<long>(at * channels), history_.end());
    // What is kept before the next position: the last kHalfTaps - 1 frames, silence before them.
    std::vector<std::int16_t> kept(static_cast<std::size_t>(kHalfTaps - 1) * channels, 0);
    const std::size_t keep = std::min<std::size_t>(held, kHalfTaps - 1);
    std::copy(history_.end() - static_cast<long>(keep * channels), history_.end(),
              kept.end() - static_cast<long>(keep * channels));
    history_ = std::move(kept);
    fraction_ = 0.0;
    step_ = wanted_ = 1.0;
}
