#include "latency_controller.h"

#include <algorithm>
#include <cmath>

namespace {

using Clock = LatencyController::Clock;

// The lateness is measured against the earliest arrival of this last while: long enough to come
// near the moment a capture in pieces delivers a block on time (340-frame pieces, 21.25 ms, line
// up with the 512-frame blocks only every 2.7 s; the earliest of any 2 s of them is at most 3 ms
// later than that, of any second up to 7 ms), short enough that a block lost on the way shifts
// the reference only for this long.
constexpr auto kReferenceSpan = std::chrono::seconds(2);
// An older arrival counts as this much later for each second of its age, so that a sender whose
// clock runs slow by as much does not make every block look late by what it fell behind in the
// reference's span (the usual lateness takes out a slower one's rest).
constexpr double kSlowSenderMsPerS = 0.3;  // 300 ppm
// A step in the stream's timing shows as every arrival of this last while being late.
constexpr auto kStepSpan = std::chrono::milliseconds(250);
// About a second of arrivals: until then the lateness is assumed to be at least kStartLatenessMs.
constexpr std::size_t kLatenessLeast = 31;
// What the three blocks allow ahead of an arriving block: two of them.
constexpr double kAheadBlocks = 2.0;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The weight of a reading `dtMs` after the one before in a level smoothed with time constant `tau`.
double Smoothing(double dtMs, std::chrono::milliseconds tau)
{
    return 1.0 - std::exp(-dtMs / static_cast<double>(tau.count()));
}

} // namespace

// The whole loop, once per arriving block.
LatencyController::Decision LatencyController::OnArrival(const Arrival& arrival)
{
    if (!started_ || arrival.aheadMs < -kAheadBlocks * arrival.blockMs)
        return Start(arrival);
    const double dtMs = Ms(arrival.at - last_);
    last_ = arrival.at;

    const double targetBefore = targetMs_;
    const double lateness = LatenessOf(arrival);
    targetMs_ = Target(arrival.at, arrival.periodMs, arrival.blockMs);
    if (arrival.aheadMs < 0)
        return Underrun(arrival, targetBefore);
    const double onTime = arrival.aheadMs + lateness - usualLatenessMs_;
    slowMs_ += Smoothing(dtMs, kRiseSmoothing) * (onTime - slowMs_);
    fastMs_ += Smoothing(dtMs, kFallSmoothing) * (onTime - fastMs_);
    levelMs_ = std::min(slowMs_, fastMs_);

    const double error = levelMs_ - (targetMs_ + kDeadBandMs);  // the dead band lies above the target
    const double excess = std::abs(error) <= kDeadBandMs ? 0.0 : error - std::copysign(kDeadBandMs, error);
    const bool read = arrival.at - startedAt_ >= kSettle;  // the stream's level is read by now
    if (std::abs(error) < kIntegrateWithinMs && read) {
        if (excess != 0)
            integral_ = std::clamp(integral_ + kIntegral * excess * dtMs / 1000, -kMaxDeviation, kMaxDeviation);
        else  // in the band: forgotten, so that what a start or a change of target wound into it goes
            integral_ *= 1.0 - Smoothing(dtMs, kForgetting);
    }
    // A stream led in is steered to the band's middle once its level is read: what the sink takes
    // of the lead-in at once differs from server to server.
    if (recentring_ && read && std::abs(error) <= kRecentredMs)
        recentring_ = false;
    const double steered = recentring_ && read ? error : excess;
    const double deviation = std::clamp(integral_ + kProportional * steered, -kMaxDeviation, kMaxDeviation);
    ratio_ = std::abs(deviation) < kHoldLeast ? 1.0 : 1.0 + deviation;
    return {0.0, ratio_};
}

// The stream ran out before this block came: the on-time blocks after it find the level before
// and the time it ran dry (as the sender's clock has them, they are that much later from here on).
// Where that is short of the target, the block is led in by the rest in silence: the gap is heard
// already, and the cushion is whole again at once rather than built by slowing the stream down.
// The target is the one before this block, whose own lateness says nothing yet: it may have come
// late, or blocks before it were lost on the way (the blocks after it then find less than that).
// Led in, the level is the target's; else the blocks after it show what it is.
LatencyController::Decision LatencyController::Underrun(const Arrival& arrival, double targetMs)
{
    const double after = levelMs_ - arrival.aheadMs;
    const double leadMs = std::max(targetMs + kDeadBandMs - after, 0.0);
    if (leadMs > 0)
        levelMs_ = slowMs_ = fastMs_ = after + leadMs;
    return {leadMs, ratio_};
}

// The stream starts: led in by silence up to the middle of the dead band over the target. The
// lateness of the last kTargetWindow stays: a stream that starts again soon starts at the target
// of now.
LatencyController::Decision LatencyController::Start(const Arrival& arrival)
{
    started_ = true;
    last_ = startedAt_ = arrival.at;
    integral_ = 0;
    ratio_ = 1;
    recentring_ = true;
    sent_ = 0;
    offsetCount_ = 0;
    LatenessOf(arrival);
    targetMs_ = Target(arrival.at, arrival.periodMs, arrival.blockMs);
    levelMs_ = slowMs_ = fastMs_ = targetMs_ + kDeadBandMs;
    // The sink takes its first period as soon as it has it, up to a period before the stream's own
    // time: the level it leaves lies that much lower, half a period on average.
    const double leadMs = levelMs_ + arrival.periodMs / 2 - std::max(arrival.aheadMs, 0.0);
    return {std::max(leadMs, 0.0), ratio_};
}

// How much later than the earliest arrival of the reference's span the block came, each block being
// blockMs of the sender's clock after the one before. Where every block was queued since the last
// arrival, the blocks that came meanwhile were dropped: they count by the time between.
double LatencyController::LatenessOf(const Arrival& arrival)
{
    if (offsetCount_ > 0) {
        const double blocks = arrival.queueWasFull ? std::max(std::round(Ms(arrival.at - last_) / arrival.blockMs), 1.0) : 1.0;
        sent_ += blocks * arrival.blockMs;
    }
    static_assert(std::tuple_size_v<decltype(offsets_)> * std::chrono::milliseconds(32) > kReferenceSpan,
                  "the arrivals kept must cover the reference's span");
    const double offset = Ms(arrival.at.time_since_epoch()) - sent_;
    offsets_[offsetCount_ % offsets_.size()] = {arrival.at, offset};
    ++offsetCount_;
    // (A sender whose clock runs slow makes every arrival a little later than the one a second
    // before: at most a millisecond at 1000 ppm, which the usual lateness takes out.)
    double earliest = offset, recent = offset;
    for (std::size_t i = 0; i < std::min(offsetCount_, offsets_.size()); ++i) {
        const Clock::duration age = arrival.at - offsets_[i].at;
        if (age <= kReferenceSpan)
            earliest = std::min(earliest, offsets_[i].ms + kSlowSenderMsPerS * Ms(age) / 1000);
        if (age <= kStepSpan)
            recent = std::min(recent, offsets_[i].ms);
    }
    // Every arrival of the last kStepSpan later by half a block or more: the stream's timing
    // stepped (blocks lost on the way, or dropped here unseen; a slower path). It is no lateness:
    // the arrivals since are measured from the new timing.
    if (recent - earliest >= arrival.blockMs / 2) {
        for (std::size_t i = 0; i < std::min(offsetCount_, offsets_.size()); ++i)
            if (arrival.at - offsets_[i].at > kStepSpan)
                offsets_[i].at = Clock::time_point{};
        for (std::size_t i = 0; i < std::min(lateCount_, late_.size()); ++i)
            if (arrival.at - late_[i].at <= kStepSpan)
                late_[i].ms = std::max(late_[i].ms - (recent - earliest), 0.0);
        earliest = recent;
    }
    const double lateness = std::min(offset - earliest, 2 * kAheadBlocks * arrival.blockMs);
    late_[lateCount_ % late_.size()] = {arrival.at, lateness};
    ++lateCount_;
    latenessMs_ = lateness;
    return lateness;
}

// A high quantile of the lateness in the window, over its usual lateness (a low quantile: where
// the on-time blocks are), and a margin, in whole periods: at least one, at most what the blocks
// allow.
double LatencyController::Target(Clock::time_point now, double periodMs, double blockMs)
{
    std::array<double, std::tuple_size_v<decltype(late_)>> recent{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::min(lateCount_, late_.size()); ++i)
        if (now - late_[i].at <= kTargetWindow)
            recent[n++] = late_[i].ms;
    double lateness = 0;
    usualLatenessMs_ = 0;
    if (n > 0) {
        const auto end = recent.begin() + static_cast<std::ptrdiff_t>(n);
        const auto high = static_cast<std::ptrdiff_t>(std::ceil(kTargetQuantile * static_cast<double>(n))) - 1;
        std::nth_element(recent.begin(), recent.begin() + high, end);
        lateness = recent[static_cast<std::size_t>(high)];
        const auto low = static_cast<std::ptrdiff_t>(kUsualQuantile * static_cast<double>(high));
        std::nth_element(recent.begin(), recent.begin() + low, recent.begin() + high);
        usualLatenessMs_ = recent[static_cast<std::size_t>(low)];
        lateness -= usualLatenessMs_;
    }
    if (n < kLatenessLeast)
        lateness = std::max(lateness, kStartLatenessMs);
    // In whole periods: the rounding up holds a lateness a little over what the window saw, which
    // comes again where it came once.
    const double period = std::max(periodMs, 0.5);
    const double most = std::max(std::floor((kAheadBlocks * blockMs - period - kDeadBandMs) / period), 1.0);
    return std::clamp(std::ceil((lateness + kMarginMs) / period), 1.0, most) * period;
}
