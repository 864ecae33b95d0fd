/*
 * Replays datagrams through the real engine as a loop over events, jumping each time to the
 * earliest of an arrival, a sink take, a position snapshot, its answer or an engine look. An
 * arrival claims one of three slots and appends the engine's output to the server's buffer. Takes
 * drain that buffer and turn send times into latencies, and looks free the slots of blocks the
 * engine reports heard. The buffer, its frame count and the read and write indexes must change
 * together, or the engine is told a false position. The Result functions then answer questions
 * about half-open time windows.
 */
#include "simulated_link.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>

namespace sim {
namespace {

using Clock = PlaybackEngine::Clock;
constexpr double kFramesPerMs = kRate / 1000.0;
// An event that is not pending gets this time, so it loses the minimum in Run.
constexpr double kNever = 1e300;  // later than anything
constexpr double kStreamGoesOnMs = 150;  // a gap counts where the stream went on this soon

// The hour's offset keeps simulated time 0 apart from the clock's default time point.
Clock::time_point At(double ms)
{
    return Clock::time_point{} + std::chrono::hours(1) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

// Each block's sound is its own, so that a block played as written is seen to be.
void Pattern(const Datagram& d, std::array<std::int16_t, kBlockFrames>& out)
{
    // For block and sender numbers from 0 up, the samples lie in -10000..9999 and fit 16 bits.
    // Block 1 of sender 0 starts -2081, -2050.
    for (std::size_t i = 0; i < kBlockFrames; ++i)
        out[i] = static_cast<std::int16_t>((d.block * 7919 + static_cast<long>(d.sender) * 104729 + static_cast<long>(i) * 31) % 20000 - 10000);
}

// Serves one run: Run moves the result out. The datagrams and the server are held by reference and
// must outlive it.
class Simulation {
public:
    Simulation(const std::vector<Datagram>& datagrams, const Server& server, double endMs, unsigned seed)
        : datagrams_(datagrams), server_(server), endMs_(endMs), random_(seed), period_(server.periodMs)
    {
        nextTake_ = server.phaseMs;
    }

    Result Run()
    {
        std::size_t next = 0;
        for (;;) {
            // The datagrams must be sorted by arrival, since only the next one is considered.
            const double arrival = next < datagrams_.size() ? datagrams_[next].arrivesAt : kNever;
            // A question is either waiting for its snapshot or for its answer, so at most one of
            // these two is pending.
            const double snapshot = asked_ && !snapped_ ? snapshotAt_ : kNever;
            const double answer = asked_ && snapped_ ? answerAt_ : kNever;
            const double now = std::min({arrival, nextTake_, snapshot, answer, nextLook_});
            if (now > endMs_)
                break;
            // Comparing doubles for equality works here because now is a copy of one of the
            // candidates. On a tie the take goes first and the arrival last, so a block arriving
            // exactly at a take misses it.
            if (now == nextTake_)
                Take(now);
            else if (now == snapshot)
                Snapshot();
            else if (now == answer)
                Answer(now);
            else if (now == nextLook_)
                Look(now);
            else
                Arrive(datagrams_[next++]);
        }
        // Runs after the loop because it needs the arrivals that follow each gap.
        MergeGaps();
        return std::move(result_);
    }

private:
    struct Chunk {
        long frames;
        long block;  // index into result_.heard; -1 for silence
        long taken;
    };

    void Arrive(const Datagram& d)
    {
        const double now = d.arrivesAt;
        // Dropped datagrams are recorded too: they still show MergeGaps that the sender went on.
        arrivals_.push_back(now);
        std::size_t slot = 0;
        while (slot < busy_.size() && busy_[slot])
            ++slot;
        if (slot == busy_.size()) {
            result_.drops.push_back(now);
            return;
        }
        busy_[slot] = true;
        std::array<std::int16_t, kBlockFrames> in{};
        Pattern(d, in);
        Heard h;
        // Both fill levels are read before the block is added. For the true one, 128 buffered
        // frames are 8 ms; with a 4 ms period and the next take 1 ms away, 3 ms of the last take
        // have played, leaving 8 - 3 = 5 ms.
        h.aheadMs = engine_.Fill().AheadMs(At(now));
        // The sink takes its next period at nextTake_: what the stream holds less what it will
        // have played by then, as a line through the corners of its takes.
        h.trueAheadMs = static_cast<double>(buffered_) / kFramesPerMs - (period_ - (nextTake_ - now));
        // The id is the slot plus one, which Look undoes. queueFull_ still holds the state after
        // the last accepted block.
        engine_.Arrive(At(now), in.data(), in.size(), slot + 1, queueFull_, out_);
        h.block = d.block;
        h.sender = d.sender;
        h.arrivedAt = now;
        h.latencyMs = d.sentAt;  // made a latency when its first frame is played
        // Added silence or a changed length makes this false, as does a single differing sample.
        h.exact = out_.size() == in.size() && std::equal(out_.begin(), out_.end(), in.begin());
        h.targetMs = engine_.Controller().TargetMs();
        h.levelMs = engine_.Controller().LevelMs();
        h.latenessMs = engine_.Controller().LatenessMs();
        h.senderMsPerS = engine_.Controller().SenderDriftMsPerS();
        h.ratio = engine_.Controller().Ratio();
        result_.heard.push_back(h);
        // What the converter made of the block itself; the rest before it is silence or the end of
        // the block before.
        const auto blockFrames = std::min<long>(
            std::lround(static_cast<double>(kBlockFrames) / engine_.Controller().Ratio()), static_cast<long>(out_.size()));
        // At ratio 1, an output of 576 frames splits into 64 leading frames and the block's 512.
        // Keeping them apart makes the latency run to the block's own first frame.
        const long before = static_cast<long>(out_.size()) - blockFrames;
        if (before > 0)
            buffer_.push_back({before, -1, 0});
        buffer_.push_back({blockFrames, static_cast<long>(result_.heard.size()) - 1, 0});
        buffered_ += static_cast<long>(out_.size());
        written_ += static_cast<std::int64_t>(out_.size() * sizeof(std::int16_t));
        queueFull_ = engine_.Pending() >= busy_.size();
        Ask(now);
        // Look stops its own schedule when the engine is idle or discards, so the first block out
        // has to start it again.
        if (engine_.Pending() == 1)
            nextLook_ = std::min(nextLook_, now);
    }

    // One question is out at a time; asking again before the answer does nothing and draws no
    // random numbers.
    void Ask(double now)
    {
        if (asked_)
            return;
        asked_ = true;
        snapped_ = false;
        askedAt_ = now;
        std::uniform_real_distribution<double> roundTrip(0.15, 0.5);
        double rt = roundTrip(random_);
        // One question in fifty takes 0.5 to 3 ms longer.
        if (std::uniform_int_distribution<int>(0, 49)(random_) == 0)
            rt += std::uniform_real_distribution<double>(0.5, 3.0)(random_);  // a slow answer now and then
        // Asked at 100 with a round trip of 0.4 ms, the position is read at 100.2 and delivered at
        // 100.4.
        snapshotAt_ = now + rt / 2;
        answerAt_ = now + rt;
    }

    // The server reads its position halfway between question and answer.
    void Snapshot()
    {
        snapped_ = true;
        report_.readIndex = read_;
        report_.playing = playing_;
        // What the sink holds drains at 16 frames a millisecond: 64 frames taken 1 ms ago leave
        // 48, reported as 96 bytes.
        const double sinkFrames =
            server_.pulseAudio ? std::max(0.0, lastTakeFrames_ - (snapshotAt_ - lastTakeAt_) * kFramesPerMs) : 0.0;
        report_.sinkBytes = static_cast<std::int64_t>(sinkFrames) * 2;
    }

    // The read index dates from the snapshot but the write index from now, so a block written
    // between the two is already counted in the report.
    void Answer(double now)
    {
        // Cleared before Look, which may want to ask the next question at once.
        asked_ = false;
        answeredAt_ = now;
        report_.askedAt = At(askedAt_);
        report_.answeredAt = At(now);
        report_.writeIndex = written_;  // as libpulse has it: its own writes since counted in
        report_.writeIndexKnown = true;
        engine_.OnReport(report_);
        Look(now);
    }

    // Frees the slots of heard blocks and sets the next look, replacing one already scheduled.
    void Look(double now)
    {
        heard_.clear();
        const FillLevel::Look look = engine_.Check(At(now), true, heard_);
        for (const std::uintptr_t id : heard_)
            busy_[id - 1] = false;
        // Every block the engine releases gives its slot back. Blocks whose first frame had not
        // been taken stay marked as not played.
        if (look.discard) {
            heard_.clear();
            engine_.Release(At(now), heard_);
            for (const std::uintptr_t id : heard_)
                busy_[id - 1] = false;
            buffer_.clear();  // the server's write index goes back to its read index
            buffered_ = 0;
            written_ = read_;
            nextLook_ = kNever;
            return;
        }
        if (look.idle) {
            nextLook_ = kNever;
            return;
        }
        if (look.ask)
            Ask(now);
        nextLook_ = now + std::chrono::duration<double, std::milli>(look.next).count();
    }

    void Take(double now)
    {
        while (change_ < server_.changes.size() && server_.changes[change_].at <= now)
            period_ = server_.changes[change_++].periodMs;
        const auto need = std::lround(period_ * kFramesPerMs);
        // With 40 frames buffered and 64 needed, PulseAudio takes the 40 and falls 1.5 ms short,
        // while PipeWire keeps them and falls a whole 4 ms period short.
        if (buffered_ >= need || (server_.pulseAudio && buffered_ > 0)) {
            const long taken = std::min(buffered_, need);
            Consume(taken, now);
            if (taken < need)
                Starved(now, static_cast<double>(need - taken) / kFramesPerMs);
            else
                playing_ = true;
            lastTakeAt_ = now;
            lastTakeFrames_ = static_cast<double>(taken);
        } else {
            Starved(now, period_);
        }
        // A sink 1000 ppm fast takes a 4 ms period about every 3.996 ms.
        nextTake_ = now + period_ / (1.0 + server_.ppm * 1e-6);
        while (late_ < server_.late.size() && server_.late[late_].at <= nextTake_) {
            nextTake_ += server_.late[late_].lateMs;
            ++late_;
        }
    }

    void Starved(double now, double ms)
    {
        // Silence before any sound has come is not a gap.
        if (playing_ || buffered_ > 0)
            starved_.push_back({now, ms});
        // playing_ is tested before it is cleared, so an underflow is reported once until a full
        // take sets it again.
        if (playing_ && server_.pulseAudio)
            engine_.OnUnderflow(At(now));
        playing_ = false;
    }

    // Takes frames from the front of the buffer; a chunk can span takes, so 512 frames last eight
    // takes of 64.
    void Consume(long frames, double now)
    {
        long done = 0;
        while (done < frames && !buffer_.empty()) {
            Chunk& c = buffer_.front();
            if (c.block >= 0 && c.taken == 0) {
                Heard& h = result_.heard[static_cast<std::size_t>(c.block)];
                // latencyMs held the send time until now. A block sent at 60 whose first frame
                // comes 32 frames into the take at 100 is heard at 102, a latency of 42 ms.
                h.latencyMs = now + static_cast<double>(done) / kFramesPerMs - h.latencyMs;
                h.played = true;
            }
            const long part = std::min(frames - done, c.frames - c.taken);
            c.taken += part;
            done += part;
            if (c.taken == c.frames)
                buffer_.pop_front();
        }
        buffered_ -= done;
        read_ += done * 2;
    }

    // Starved periods next to each other are one gap; a gap counts where the stream was heard
    // just before it and went on just after (not where a sender paused).
    void MergeGaps()
    {
        std::vector<Gap> merged;
        for (const Gap& g : starved_) {
            // With 4 ms periods, a gap of 4 ms at 100 absorbs one that starts by 112.01; one at
            // 108 makes it 12 ms long. The period used is the one in force at the end of the run.
            if (!merged.empty() && g.at <= merged.back().at + merged.back().ms + 2 * period_ + 0.01)
                merged.back().ms = g.at + g.ms - merged.back().at;
            else
                merged.push_back(g);
        }
        for (const Gap& g : merged) {
            // Finds the first arrival at or after the gap's start, which relies on arrivals_ being
            // in ascending order.
            const auto after = std::lower_bound(arrivals_.begin(), arrivals_.end(), g.at);
            if (after != arrivals_.end() && *after - g.at <= kStreamGoesOnMs && g.ms < kStreamGoesOnMs)
                result_.gaps.push_back(g);
        }
    }

    const std::vector<Datagram>& datagrams_;
    const Server& server_;
    const double endMs_;
    std::mt19937 random_;
    PlaybackEngine engine_{kRate, 1};
    // True while the engine still has the block in that slot.
    std::array<bool, 3> busy_{};
    bool queueFull_ = false;
    std::vector<std::int16_t> out_;
    std::vector<std::uintptr_t> heard_;
    std::vector<double> arrivals_;
    // The device's questions.
    bool asked_ = false, snapped_ = false;
    double askedAt_ = 0, snapshotAt_ = 0, answerAt_ = 0, answeredAt_ = -1e9;
    FillLevel::Report report_;
    double nextLook_ = kNever;
    // The server.
    std::deque<Chunk> buffer_;
    // Counted in frames, while the two indexes below are bytes: written_ - read_ stays twice this.
    long buffered_ = 0;
    std::int64_t written_ = 0, read_ = 0;
    double period_;
    double nextTake_ = 0;
    std::size_t change_ = 0, late_ = 0;
    bool playing_ = false;
    double lastTakeAt_ = 0, lastTakeFrames_ = 0;
    std::vector<Gap> starved_;
    Result result_;
};

} // namespace

Result Run(const std::vector<Datagram>& datagrams, const Server& server, double endMs, unsigned seed)
{
    return Simulation(datagrams, server, endMs, seed).Run();
}

void SortByArrival(std::vector<Datagram>& datagrams)
{
    // Stable, so datagrams that arrive at the same moment keep their order in the list.
    std::stable_sort(datagrams.begin(), datagrams.end(),
                     [](const Datagram& a, const Datagram& b) { return a.arrivesAt < b.arrivesAt; });
}

// A gap counts in full in the window where it starts, even if it runs past the end, so adjoining
// windows add up without counting it twice.
double Result::Silence(double from, double to) const
{
    double ms = 0;
    for (const Gap& g : gaps)
        if (g.at >= from && g.at < to)
            ms += g.ms;
    return ms;
}

std::size_t Result::DropsIn(double from, double to) const
{
    return static_cast<std::size_t>(std::count_if(drops.begin(), drops.end(), [&](double t) { return t >= from && t < to; }));
}

std::size_t Result::GapsIn(double from, double to) const
{
    return static_cast<std::size_t>(
        std::count_if(gaps.begin(), gaps.end(), [&](const Gap& g) { return g.at >= from && g.at < to; }));
}

// Blocks not played are left out because their latencyMs still holds a send time.
std::vector<double> Result::Latencies(double from, double to) const
{
    std::vector<double> out;
    for (const Heard& h : heard)
        if (h.arrivedAt >= from && h.arrivedAt < to && h.played)
            out.push_back(h.latencyMs);
    return out;
}

double Max(const std::vector<double>& v)
{
    // An empty list gives 0, which looks the same as a real 0.
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

double Min(const std::vector<double>& v)
{
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// Takes its own copy because it sorts. Of 160 values, p = 0.5 picks index 80, and p = 1 is held to
// the last one.
double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

} // namespace sim
