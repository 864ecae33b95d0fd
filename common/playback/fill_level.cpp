#include "fill_level.h"

#include <algorithm>
#include <cmath>

namespace {

// Reports answered within this are taken for the staircase's corners and the period; a slower
// answer says too little of when the server read its position.
constexpr auto kSharpReport = std::chrono::milliseconds(1);
// The corners are the highest of the reports of this last while, carried on to the last one.
constexpr auto kCornerSpan = std::chrono::milliseconds(250);
// The period is the spread of the staircase over the reports of this last while.
constexpr auto kPeriodSpan = std::chrono::seconds(1);
constexpr std::size_t kPeriodLeast = 8;
constexpr double kLongestPeriodMs = 50.0;
// A position this far behind the corners' line is no step of the sink's: it stood.
constexpr auto kFallenBehind = std::chrono::milliseconds(60);
// An underflow reported this long before the written sound should have run out is stale: it
// speaks of the stream before the last write.
constexpr auto kStaleUnderflow = std::chrono::milliseconds(16);
// How often to look again while the server says nothing, or holds its sound.
constexpr auto kPoll = std::chrono::milliseconds(20);

// The time from one answer to the next question: 5 to 15 ms, spread evenly over that range (by
// the golden ratio's steps), so that the questions fall at every phase of the sink's period.
FillLevel::Clock::duration QuestionInterval(unsigned k)
{
    const double spread = std::fmod(0.6180339887498949 * k, 1.0);
    return std::chrono::microseconds(5000 + static_cast<long long>(10000 * spread));
}
// Blocks played into nothing may count as heard this much before their time.
constexpr auto kDoneTolerance = std::chrono::microseconds(500);

} // namespace

FillLevel::FillLevel(std::uint32_t bytesPerSecond) : bytesPerSecond_(std::max<std::uint32_t>(bytesPerSecond, 1))
{
}

std::int64_t FillLevel::Bytes(Clock::duration d) const
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us * static_cast<std::int64_t>(bytesPerSecond_) / 1'000'000;
}

double FillLevel::Ms(std::int64_t bytes) const
{
    return 1000.0 * static_cast<double>(bytes) / bytesPerSecond_;
}

double FillLevel::SinkMs() const
{
    return known_ ? Ms(std::max<std::int64_t>(sink_, 0)) : 0.0;
}

void FillLevel::Restart(Clock::time_point now)
{
    known_ = false;
    count_ = 0;
    runsOut_ = now;
    ranOutAt_ = {};
    for (Block& p : pending_)
        p.nowhere = true;
}

void FillLevel::OnReport(const Report& report)
{
    if (report.writeIndexKnown) {
        offset_ = report.writeIndex - static_cast<std::int64_t>(written_);
        known_ = true;
    }
    if (!known_)
        return;
    nextQuestion_ = report.answeredAt + QuestionInterval(++questions_);
    const Clock::time_point at = report.askedAt + (report.answeredAt - report.askedAt) / 2;
    read_ = report.readIndex - offset_;
    sink_ = report.sinkBytes;
    playing_ = report.playing;
    at_ = at;
    if (!playing_) {
        count_ = 0;  // the staircase starts again when it plays again
    } else if (report.answeredAt - report.askedAt <= kSharpReport) {
        // Fallen behind the corners' line by more than the longest period: the stream ran out or
        // the server stood for a moment, and the line starts again from here.
        if (count_ > 0) {
            const Sample& last = samples_[(first_ + count_ - 1) % samples_.size()];
            const std::int64_t line = std::max(corner_, last.read) + Bytes(at - last.at);
            if (line - read_ > Bytes(kFallenBehind))
                count_ = 0;
        }
        if (count_ == samples_.size()) {
            first_ = (first_ + 1) % samples_.size();
            --count_;
        }
        samples_[(first_ + count_) % samples_.size()] = {at, read_};
        ++count_;
    }
    Measure();
}

// The period, as the spread of the staircase about the stream's rate; the corners' line at the
// last report, within a period above its position.
void FillLevel::Measure()
{
    while (count_ > 0 && at_ - samples_[first_].at > kPeriodSpan) {
        first_ = (first_ + 1) % samples_.size();
        --count_;
    }
    corner_ = read_;
    if (count_ == 0)
        return;
    const Clock::time_point base = samples_[first_].at;
    std::int64_t low = 0, high = 0, line = read_;
    for (std::size_t i = 0; i < count_; ++i) {
        const Sample& s = samples_[(first_ + i) % samples_.size()];
        const std::int64_t residual = s.read - Bytes(s.at - base);
        low = i == 0 ? residual : std::min(low, residual);
        high = i == 0 ? residual : std::max(high, residual);
        if (at_ - s.at <= kCornerSpan)
            line = std::max(line, s.read + Bytes(at_ - s.at));
    }
    if (count_ >= kPeriodLeast)
        periodMs_ = std::clamp(Ms(high - low), 0.5, kLongestPeriodMs);
    corner_ = std::min(line, read_ + static_cast<std::int64_t>(periodMs_ * bytesPerSecond_ / 1000));
}

// What the sink has taken by now: the corners' line carried on from the last report, and for a
// moment after the stream last ran empty, never more than the sound written since then allows
// (its time since then, and the period the sink may take ahead). Only for a moment: that bound
// counts the time at our clock's rate, and the sink's clock runs a little faster or slower (held
// for minutes, 10 ppm held the position back by 6 ms in 10 minutes, and the level read that much
// high). By then the staircase is read afresh.
std::int64_t FillLevel::Taken(Clock::time_point now) const
{
    const Clock::duration since = playing_ ? std::min<Clock::duration>(now - at_, kCarryOn) : Clock::duration::zero();
    const std::int64_t line = corner_ + Bytes(std::max<Clock::duration>(since, Clock::duration::zero()));
    if (now - refilledAt_ > kPeriodSpan)
        return line;
    const std::int64_t most = refilledFrom_ + Bytes(now - refilledAt_) + Bytes(std::chrono::microseconds(static_cast<long long>(1000 * PeriodMs())));
    return std::min(line, most);
}

// The sink plays out what it took from the stream even when the stream has run out. A stream that
// has run out with less than a period left is heard to its end: the server keeps such a rest
// back until more sound comes (PipeWire), or until it has as much as it starts at (PulseAudio).
bool FillLevel::Heard(Clock::time_point now, std::int64_t& heard) const
{
    if (!known_)
        return false;
    const Clock::duration since = std::clamp<Clock::duration>(now - at_, Clock::duration::zero(), kCarryOn);
    const auto written = static_cast<std::int64_t>(written_);
    heard = std::min({Taken(now), read_ - sink_ + Bytes(since), written});
    if (!playing_ && written - read_ <= Bytes(std::chrono::microseconds(static_cast<long long>(1000 * PeriodMs()))))
        heard = std::max(heard, written);
    return true;
}

// From the server's word while it is recent, else from this side's own estimate. A server that
// said the stream ran out since the last write is believed: PipeWire's position does not show it.
double FillLevel::AheadMs(Clock::time_point now) const
{
    if (ranOutAt_ > wroteAt_)
        return -std::max(std::chrono::duration<double, std::milli>(now - ranOutAt_).count(), 0.01);
    if (known_ && now - at_ <= kCarryOn) {
        const std::int64_t left = static_cast<std::int64_t>(written_) - Taken(now);
        return left > 0 ? Ms(left) : -std::max(Ms(-left), 0.01);
    }
    return std::chrono::duration<double, std::milli>(runsOut_ - now).count();
}

void FillLevel::Write(Clock::time_point now, std::size_t bytes, std::uintptr_t id)
{
    const double aheadMs = AheadMs(now);
    if (aheadMs <= 0) {
        refilledFrom_ = static_cast<std::int64_t>(written_);
        refilledAt_ = now;
    }
    const auto length = std::chrono::microseconds(static_cast<long long>(1000 * Ms(static_cast<std::int64_t>(bytes))));
    runsOut_ = now + std::chrono::microseconds(static_cast<long long>(std::max(aheadMs, 0.0) * 1000)) + length;
    written_ += bytes;
    wroteAt_ = now;
    const auto sink = std::chrono::microseconds(static_cast<long long>(1000 * SinkMs()));
    pending_.push_back({written_, runsOut_ + sink, id, false});
}

void FillLevel::WriteNowhere(Clock::time_point now, std::size_t bytes, std::uintptr_t id)
{
    const auto length = std::chrono::microseconds(static_cast<long long>(1000 * Ms(static_cast<std::int64_t>(bytes))));
    runsOut_ = std::max(runsOut_, now) + length;
    pending_.push_back({written_, runsOut_, id, true});
}

void FillLevel::OnUnderflow(Clock::time_point now)
{
    if (now + kStaleUnderflow < runsOut_)
        return;
    ranOutAt_ = now;
    count_ = 0;
}

FillLevel::Look FillLevel::Check(Clock::time_point now, bool serverThere, std::vector<std::uintptr_t>& heard)
{
    std::int64_t position = 0;
    const bool known = serverThere && Heard(now, position);
    auto done = [&](const Block& p) {
        if (p.nowhere || !serverThere)
            return p.due <= now + kDoneTolerance;
        return known && position >= static_cast<std::int64_t>(p.end);
    };
    while (!pending_.empty() && done(pending_.front())) {
        heard.push_back(pending_.front().id);
        pending_.pop_front();
    }
    Look look;
    if (pending_.empty()) {
        look.idle = true;
        return look;
    }
    const Block& oldest = pending_.front();
    if (oldest.nowhere || !serverThere) {
        look.next = oldest.due - now;
        return look;
    }
    if (now - oldest.due > kHeldAfter) {
        look.discard = true;
        return look;
    }
    look.next = kPoll;
    if (known && playing_ && now - at_ < kCarryOn) {
        const std::int64_t left = std::max<std::int64_t>(static_cast<std::int64_t>(oldest.end) - position, 0);
        look.next = std::min<Clock::duration>(
            std::chrono::microseconds(static_cast<long long>(1000 * Ms(left))), kCarryOn);
    }
    look.ask = now >= nextQuestion_;
    if (!look.ask)
        look.next = std::min<Clock::duration>(look.next, nextQuestion_ - now);
    return look;
}

void FillLevel::Release(Clock::time_point now, std::vector<std::uintptr_t>& heard)
{
    for (const Block& p : pending_)
        heard.push_back(p.id);
    pending_.clear();
    Restart(now);
}
