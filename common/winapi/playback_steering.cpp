#include "playback_steering.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kLevelWeight = 1.0 / 8;  // of each arrival in the smoothed level

// A stream that ran out for longer than this before a block came was not run down by drift
// (which takes the level down by a fraction of a ms a block) but lost a block, or had one held up.
constexpr double kDriftDryMs = 4.0;

// Arrivals the level needs before it is steered by.
constexpr int kLevelSettles = 8;

// A writer that refilled the queue while it drained is left alone until the level has moved by
// this much (or the stream starts again): it holds the level where it is, so a level that climbs
// by itself is drift, and one that falls is no longer held.
constexpr double kRefillMoveMs = 8.0;

// The drift's slopes: over this many seconds, the last kDriftSlopes of them; known from
// kDriftLeast of them on.
constexpr std::size_t kDriftLag = 3;
constexpr std::size_t kDriftSlopes = 9;
constexpr std::size_t kDriftLeast = 2;
constexpr std::size_t kDriftSpan = kDriftLag + kDriftSlopes + 1;  // the free levels they use

// A small drift shows only over a long time: the free levels of the last minute (one a second,
// once there are kLongLeast of them), fitted by a line. That fit is the drift where the slopes
// above agree with it to within kHoldMin. A slow sender's is taken out all the time from
// kHoldSmall on: left alone it runs the stream down to the low mark again and again, where a late
// block finds nothing ahead. A fast sender's is drained now and then: what it adds harms nothing.
constexpr std::size_t kLongLeast = 45;
constexpr double kHoldSmall = 0.00008;

double Milliseconds(PlaybackSteering::Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

// In whole periods: a server that plays in periods holds whole ones ahead. Jitter up to what
// readings stray by over a period is held in that period.
double PlaybackSteering::CushionMs() const
{
    const double jitter = std::max(jitter_, longJitter_);
    const double periods = std::max(std::ceil((jitter - kStrayMs) / kMarginMs), 0.0);
    return std::min(kMarginMs * (1.0 + periods), kMaxCushionMs);
}

// A block came `ms` later than the level allowed for: the jitter's peak, and the long one's up to
// a period over what readings stray by.
void PlaybackSteering::Late(double ms)
{
    jitter_ = std::max(jitter_, ms);
    longJitter_ = std::max(longJitter_, std::min(ms, kMarginMs + kStrayMs));
}

double PlaybackSteering::Start()
{
    started_ = true;
    levelSamples_ = 0;
    drift_ = 0.0;
    holding_ = false;
    rate_ = 0.0;
    steering_ = straying_ = 0;
    refilled_ = false;
    own_ = 0.0;
    freeCount_ = 0;
    return CushionMs();
}

double PlaybackSteering::OnArrival(Clock::time_point now, double aheadMs, double dryForMs)
{
    if (!started_ || dryForMs > kRestartAfterMs) {
        lastArrival_ = now;
        return Start();
    }
    const double elapsedMs = Milliseconds(now - lastArrival_);
    lastArrival_ = now;
    jitter_ *= std::exp2(-elapsedMs / Milliseconds(kJitterHalfLife));
    longJitter_ *= std::exp2(-elapsedMs / Milliseconds(kLongJitterHalfLife));
    own_ -= rate_ * elapsedMs;

    if (dryForMs > 0.0) {
        // A late block: the stream ran out. The blocks after it arrive with its lateness ahead,
        // so a margin is lead enough; the jitter remembers the lateness.
        Late((levelSamples_ > 0 ? level_ : 0.0) + dryForMs);
        // The blocks after it find the lead and the time run dry ahead: the device's doing.
        own_ += kMarginMs + dryForMs;
        if (dryForMs <= kDriftDryMs)
            ranOutAt_ = {now, ranOutAt_[0]};  // the level ran down to nothing: drift
        else
            rebase_ = true;  // a block lost or held up: see Track()
        levelSamples_ = 0;
        steering_ = straying_ = 0;
        rate_ = Hold();
        return kMarginMs;
    }
    Measure(aheadMs, elapsedMs);
    Steer(now, elapsedMs);
    return 0.0;
}

void PlaybackSteering::Measure(double aheadMs, double elapsedMs)
{
    // What an on-time block would find, given how fast the stream played meanwhile.
    const double expected = level_ + (drift_ - rate_) * elapsedMs;
    if (levelSamples_ >= kLevelSettles && aheadMs < expected + kJumpMs) {
        // The block before was late by as much as it was below the level and this one is above it.
        Late(std::min(dip_, aheadMs - lastAhead_));
        dip_ = std::max(expected - aheadMs, 0.0);
        level_ = expected + kLevelWeight * (aheadMs - expected);
    } else if (levelSamples_ >= kLevelSettles) {
        // A burst: the level starts afresh, and what it brought is the device's to take out.
        own_ += aheadMs - expected;
        level_ = aheadMs;
        levelSamples_ = 0;
        first_[0] = aheadMs;
        dip_ = 0.0;
        drainingSince_ = {};
        straying_ = 0;     // it strays from here
        freeCount_ = 0;    // and the drift is measured again once it has settled
    } else {
        // The median of the first arrivals: blocks of a burst among them are early, not the level.
        const auto n = static_cast<std::size_t>(levelSamples_);
        std::size_t at = n;  // kept in order
        for (; at > 0 && first_[at - 1] > aheadMs; --at)
            first_[at] = first_[at - 1];
        first_[at] = aheadMs;
        level_ = first_[(n + 1) / 2];
        dip_ = 0.0;
    }
    lastAhead_ = aheadMs;
    ++levelSamples_;
}

// Once a second, the free level; the drift is the median of its slopes over kDriftLag seconds
// (so that a moment disturbed by a hiccup of the machine does not count), taken out all the time
// from kHoldMin on (and until it falls below half that). Not while draining, until the drain
// has shown that it lowers the level: a writer that refills the queue as it empties keeps the
// level where it is whatever the rate, so that the free level would rise as fast as the stream
// drains. Nor for such a writer at all.
void PlaybackSteering::Track(Clock::time_point now)
{
    if (refilled_) {
        freeCount_ = 0;
        return;
    }
    if (steering_ > 0 && now - drainingSince_ < kProbe)
        return;
    if (levelSamples_ <= 2 * kLevelSettles)
        return;
    if (freeCount_ > 0 && now - free_[(freeCount_ - 1) % free_.size()].at < std::chrono::seconds(1))
        return;
    double free = level_ - own_;
    if (rebase_ && freeCount_ > 0) {
        // The stream ran out for longer than drift explains: a block was lost (which takes a
        // block's worth out of the level at once) or held up. That step is no drift: the free
        // level goes on from where it was, at the drift.
        const Free& last = free_[(freeCount_ - 1) % free_.size()];
        const double predicted = last.level + drift_ * Milliseconds(now - last.at);
        own_ += free - predicted;
        free = predicted;
    }
    rebase_ = false;
    free_[freeCount_ % free_.size()] = {now, free};
    ++freeCount_;
    if (freeCount_ < kDriftLag + kDriftLeast)
        return;
    const Free& oldest = free_[(freeCount_ - std::min(freeCount_, kDriftSpan)) % free_.size()];
    if (ranOutAt_[1] > oldest.at) {
        const Free& newest = free_[(freeCount_ - 1) % free_.size()];
        drift_ = std::clamp((newest.level - oldest.level) / Milliseconds(newest.at - oldest.at), -kHoldMax, kHoldMax);
        holding_ = std::abs(drift_) >= (holding_ ? kHoldMin / 2 : kHoldMin);
        return;
    }
    std::array<double, kDriftSlopes> slopes{};
    const std::size_t n = std::min(freeCount_ - kDriftLag, kDriftSlopes);
    for (std::size_t i = 0; i < n; ++i) {
        const Free& to = free_[(freeCount_ - 1 - i) % free_.size()];
        const Free& from = free_[(freeCount_ - 1 - i - kDriftLag) % free_.size()];
        slopes[i] = (to.level - from.level) / Milliseconds(to.at - from.at);
    }
    std::nth_element(slopes.begin(), slopes.begin() + static_cast<long>(n / 2), slopes.begin() + static_cast<long>(n));
    drift_ = std::clamp(slopes[n / 2], -kHoldMax, kHoldMax);
    bool fitted = false;
    if (freeCount_ >= kLongLeast) {
        const double line = LongDrift();
        fitted = std::abs(line - drift_) < kHoldMin;
        if (fitted)
            drift_ = line;
    }
    holding_ = std::abs(drift_) >= (holding_ ? kHoldMin / 2 : kHoldMin) ||
               (fitted && -drift_ >= (holding_ ? kHoldSmall / 2 : kHoldSmall));
}

// The slope of the line that fits the free levels kept (least squares).
double PlaybackSteering::LongDrift() const
{
    const std::size_t n = std::min(freeCount_, free_.size());
    const Clock::time_point origin = free_[(freeCount_ - 1) % free_.size()].at;
    double sumT = 0.0, sumL = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const Free& f = free_[(freeCount_ - 1 - i) % free_.size()];
        sumT += Milliseconds(f.at - origin);
        sumL += f.level;
    }
    const double meanT = sumT / static_cast<double>(n), meanL = sumL / static_cast<double>(n);
    double sumTT = 0.0, sumTL = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const Free& f = free_[(freeCount_ - 1 - i) % free_.size()];
        const double t = Milliseconds(f.at - origin) - meanT;
        sumTT += t * t;
        sumTL += t * (f.level - meanL);
    }
    return sumTT > 0.0 ? std::clamp(sumTL / sumTT, -kHoldMax, kHoldMax) : 0.0;
}

void PlaybackSteering::Steer(Clock::time_point now, double elapsedMs)
{
    Track(now);
    if (levelSamples_ <= kLevelSettles)
        return;
    if (steering_ > 0 && drainingSince_ == Clock::time_point{}) {
        // A burst came while draining: the probe starts again from the new level.
        drainingSince_ = now;
        drainedFrom_ = level_;
        heading_ = 0.0;
        drainExpected_ = 0.0;
    } else if (steering_ > 0) {
        drainExpected_ += (rate_ - Hold()) * elapsedMs;
    }

    const double cushion = CushionMs();
    const double band = std::max(kEngageMs, jitter_ / 2);
    const double low = std::min(kLowMs, cushion - kReleaseMs);
    const double filled = std::min(cushion, kMarginMs + kEngageMs);

    // The side the level is off to (with a hysteresis of half the band), and since when.
    int side = 0;
    if (level_ > cushion + band || (straying_ > 0 && level_ > cushion + band / 2))
        side = 1;
    else if (level_ < low || (straying_ < 0 && level_ < low + kReleaseMs))
        side = -1;
    if (side != straying_) {
        straying_ = side;
        strayingSince_ = now;
        strayedFrom_ = level_;
    }
    if (refilled_ && std::abs(level_ - refillLevel_) > kRefillMoveMs)
        refilled_ = false;
    const bool under = level_ < cushion - band;
    if (under != under_) {
        under_ = under;
        underSince_ = now;
    }

    if ((steering_ > 0 && level_ <= cushion + kReleaseMs) || (steering_ < 0 && level_ >= fillTo_))
        steering_ = 0;
    if (steering_ == 0 && side == 0 && under_ && now - underSince_ >= kSettle) {
        steering_ = -1;
        fillTo_ = cushion;
    }
    const bool engage = steering_ == 0 &&
                        ((side < 0 && now - strayingSince_ >= kLowSettle) ||
                         (side > 0 && !refilled_ && now - strayingSince_ >= kSettle));
    if (engage) {
        steering_ = side;
        fillTo_ = filled;
        if (side > 0) {
            drainingSince_ = now;
            drainedFrom_ = level_;
            heading_ = now > strayingSince_ ? (level_ - strayedFrom_) / Milliseconds(now - strayingSince_) : 0.0;
            drainExpected_ = 0.0;
        }
    }
    if (steering_ > 0 && now - drainingSince_ >= kProbe && drainExpected_ >= 2 * kMarginMs &&
        drainedFrom_ + heading_ * Milliseconds(now - drainingSince_) - level_ < drainExpected_ / 3) {
        refilled_ = true;
        refillLevel_ = level_;
        steering_ = 0;
        drift_ = 0.0;
        holding_ = false;
    }
    const double error = steering_ > 0 ? level_ - cushion : fillTo_ - level_;
    const double correction = steering_ * std::clamp(kGainPerMs * error, kMinRate, kMaxRate);
    rate_ = std::clamp(Hold() + correction, -kMaxRate, kMaxRate);
}
