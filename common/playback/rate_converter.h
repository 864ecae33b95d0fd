// Plays 16-bit sound a little faster or slower than its sample rate: the playback device's way of
// holding its latency while the sender's clock and the sound card's drift apart.
//
// Each output frame is the input interpolated at a position that advances by `step` input frames
// per output frame (1: as written; 1.002: 0.2 % faster, a pitch change of 3.5 cents). The
// interpolation is a windowed sinc, which at a whole-frame position is the frame itself: at
// step 1 with no fraction left the output is the input, sample for sample. A step of 1 asked for
// while a fraction is left takes effect at the next whole frame (at most 1 / |step - 1| output
// frames later), so the sound never jumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class RateConverter {
public:
    explicit RateConverter(int channels = 1);

    // Input frames per output frame from the next output frame on; kept within kMaxDeviation of 1.
    void SetStep(double step);
    double Step() const { return step_; }

    // Converts interleaved frames and appends the result to `out`. While a fraction is left, up
    // to kHalfTaps frames of the input wait for the next call, which they need for interpolation.
    void Convert(const std::int16_t* in, std::size_t frames, std::vector<std::int16_t>& out);

    // Appends the frames still waiting as they are and drops the fraction, back to step 1: for a
    // stream that runs dry or starts again, where a fraction of a frame is not heard.
    void Drain(std::vector<std::int16_t>& out);

    // Output equals input: step 1 and no fraction left.
    bool Exact() const { return step_ == 1.0 && fraction_ == 0.0; }

    static constexpr int kHalfTaps = 8;
    static constexpr double kMaxDeviation = 0.01;

private:
    std::int16_t Interpolated(std::size_t frame, int channel) const;

    int channels_;
    double step_ = 1.0;
    double wanted_ = 1.0;    // the step asked for; differs from step_ while a fraction ends
    // Input frames kept: kHalfTaps - 1 frames before the next output position, then those that
    // wait; the next output frame is at frame (kHalfTaps - 1) + fraction_.
    std::vector<std::int16_t> history_;
    double fraction_ = 0.0;  // in [0, 1)
};
