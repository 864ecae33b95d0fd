#include "latency_controller.h"

#include <algorithm>
#include <cmath>

namespace {

using Clock = LatencyController::Clock;

// The lateness is measured against the sender's clock as the arrivals' lower edge over the last
// kReferenceSpan shows it (SenderClock): a line under every arrival, whose slope is the sender's
// drift against our clock. A capture in pieces just off a ratio of the block moves the moments it
// hands the blocks over on slowly through a piece and back at once: 341-frame pieces (21.31 ms)
// every 11 s, PulseAudio's desktop capture of 21.328 ms every 43 s. Over a span that holds two
// such cycles the line runs under the blocks that came on time, and the cycle reads as lateness,
// which the target holds; over less it reads as a drift, which the loop follows and then meets
// the step back (a span of 30 s: 21.328 ms pieces played as written 5 % of the time, in a range
// of 38 ms). A reference of a second or two followed every cycle (341-frame pieces: as few as
// 1 % played as written). The arrivals are kept as each half-second's earliest.
constexpr auto kReferenceSpan = std::chrono::seconds(120);
constexpr auto kEarliestSpan = std::chrono::milliseconds(500);
// Until the span is this long, the sender's clock is read from the earliest arrival of the last
// kShortSpan alone, an older one counting as this much later for each second of its age (a
// sender whose clock runs slow by as much is then no lateness).
constexpr auto kSlopeLeast = std::chrono::seconds(4);
constexpr auto kShortSpan = std::chrono::seconds(2);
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
    earliestCount_ = recentCount_ = 0;
    senderMsPerS_ = 0;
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
    if (recentCount_ > 0) {
        const double blocks = arrival.queueWasFull ? std::max(std::round(Ms(arrival.at - last_) / arrival.blockMs), 1.0) : 1.0;
        sent_ += blocks * arrival.blockMs;
    }
    static_assert(std::tuple_size_v<decltype(earliest_)> * kEarliestSpan > kReferenceSpan,
                  "the half-seconds kept must cover the reference's span");
    static_assert(std::tuple_size_v<decltype(recent_)> * std::chrono::milliseconds(32) > kStepSpan,
                  "the arrivals kept must cover a step's span");
    const double offset = Ms(arrival.at.time_since_epoch()) - sent_;
    recent_[recentCount_ % recent_.size()] = {arrival.at, offset};
    ++recentCount_;
    Earliest* last = earliestCount_ > 0 ? &earliest_[(earliestCount_ - 1) % earliest_.size()] : nullptr;
    if (last == nullptr || arrival.at - last->from >= kEarliestSpan) {
        earliest_[earliestCount_ % earliest_.size()] = {arrival.at, arrival.at, offset};
        ++earliestCount_;
    } else if (offset <= last->ms) {
        last->at = arrival.at;
        last->ms = offset;
    }

    double earliest = SenderClock(arrival.at, offset);
    double recent = offset;
    for (std::size_t i = 0; i < std::min(recentCount_, recent_.size()); ++i)
        if (arrival.at - recent_[i].at <= kStepSpan)
            recent = std::min(recent, recent_[i].ms);
    // Every arrival of the last kStepSpan later by half a block or more: the stream's timing
    // stepped (blocks lost on the way, or dropped here unseen; a slower path). It is no lateness:
    // the arrivals since are measured from the new timing.
    if (recent - earliest >= arrival.blockMs / 2) {
        earliest_[0] = {arrival.at, arrival.at, recent};
        earliestCount_ = 1;
        senderMsPerS_ = 0;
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

// Where the sender's clock puts an on-time arrival now: the line under the half-seconds' earliest
// arrivals of the reference's span that lies nearest them (the edge of their lower hull over
// their mean time), taken to now. Its slope is the sender's drift. Until the span is
// kSlopeLeast long, the earliest arrival of it.
double LatencyController::SenderClock(Clock::time_point now, double offset)
{
    struct Point {
        double t, ms;  // t: ms before now, negative
    };
    std::array<Point, std::tuple_size_v<decltype(earliest_)>> hull{};
    std::size_t n = 0;
    double sumT = 0, shortly = offset;
    std::size_t points = 0;
    Clock::duration oldest{};
    const std::size_t kept = std::min(earliestCount_, earliest_.size());
    for (std::size_t k = earliestCount_ - kept; k < earliestCount_; ++k) {  // oldest first
        const Earliest& e = earliest_[k % earliest_.size()];
        if (now - e.from > kReferenceSpan)
            continue;
        oldest = std::max(oldest, now - e.from);
        const Point p{-Ms(now - e.at), e.ms};
        if (now - e.at <= kShortSpan)
            shortly = std::min(shortly, p.ms - kSlowSenderMsPerS * p.t / 1000);
        sumT += p.t;
        ++points;
        // The lower hull, left to right: drop a last point that lies on or above the line from
        // the one before it to this one.
        while (n >= 2 && (hull[n - 1].t - hull[n - 2].t) * (p.ms - hull[n - 2].ms) -
                                 (hull[n - 1].ms - hull[n - 2].ms) * (p.t - hull[n - 2].t) <= 0)
            --n;
        hull[n++] = p;
    }
    senderMsPerS_ = 0;
    if (oldest < kSlopeLeast || n < 2)
        return shortly;
    const double meanT = sumT / static_cast<double>(points);
    std::size_t j = 0;
    while (j + 2 < n && hull[j + 1].t < meanT)
        ++j;
    const double slope = (hull[j + 1].ms - hull[j].ms) / (hull[j + 1].t - hull[j].t);  // ms per ms
    senderMsPerS_ = 1000 * slope;
    return std::min(hull[j].ms - slope * hull[j].t, offset);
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
