// What the audio server holds of a playback stream, estimated from the server's own timing
// reports: the fill level (how much of the stream is still ahead of the sink), the server's
// rendering granularity (the period in which its sink takes sound from the stream), which of the
// written blocks the listener has heard, and whether the server is holding them back.
//
// Positions are bytes of the stream as this side wrote them, over all the streams the device has
// had: the server's indexes are mapped onto them by the write index each report carries. Times
// are the system's steady clock; a report counts as taken halfway between asking and answer.
//
// The sink takes sound from the stream a period at a time, so the server's read index is a
// staircase. The fill level is read against the line through the staircase's corners (the
// position just after each take, carried on at the stream's rate), which is what decides whether
// the next take finds sound: a stream is running out when that line reaches what was written.
// Between reports the position is carried on by the clock for at most kCarryOn: a server that
// says nothing for longer (stopped, hung) is taken to stand where it last said.
//
// The position is to be asked for after each block is written and, while blocks are out, again
// and again at varied times (Look::ask): questions at one phase of the sink's period would see its
// steps at that phase only, and a level that moves with the drift between the sender's and the
// sink's clocks would read as standing still until it crossed a step.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class FillLevel {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kCarryOn{60};
    // A block this long overdue is being held by the server (stopped, its sink suspended): what it
    // holds is to be discarded rather than played late.
    static constexpr std::chrono::milliseconds kHeldAfter{250};
    // The period the device asks the sink for. A longer one is read from the reports (a server
    // that renders in larger periods); a shorter one is not relied on: reports taken at few
    // phases of the period show it too short.
    static constexpr double kLeastPeriodMs = 4.0;

    struct Report {
        Clock::time_point askedAt, answeredAt;
        std::int64_t readIndex = 0;   // what the sink has taken from the stream
        std::int64_t writeIndex = 0;  // what the server has been given, this side's writes included
        bool writeIndexKnown = true;
        std::int64_t sinkBytes = 0;   // of what the sink took, what it has not played yet
        bool playing = false;
    };

    // What to do after a look: report the blocks heard (through the vector given), discard what
    // the server holds, ask the server for its position, look again after `next` (or, with
    // `idle`, when a block is written).
    struct Look {
        bool discard = false;
        bool ask = false;
        bool idle = false;
        Clock::duration next{};
    };

    explicit FillLevel(std::uint32_t bytesPerSecond);

    // A new stream, or what the server held is gone: nothing of the server's word holds. Blocks
    // still out are heard in their own time.
    void Restart(Clock::time_point now);

    // The fill level a block arriving now finds, in ms: positive, what is still ahead of the sink;
    // negative, how long ago the stream ran out.
    double AheadMs(Clock::time_point now) const;
    // The server's rendering granularity: the period its sink takes sound in.
    double PeriodMs() const { return std::max(periodMs_, kLeastPeriodMs); }
    // The sink's own latency at the last report: what it took from the stream and has not played.
    double SinkMs() const;

    // A block of `bytes` handed to the server now; `id` comes back from Check once it is heard.
    void Write(Clock::time_point now, std::size_t bytes, std::uintptr_t id);
    // With no server: the block plays into nothing, in its own time after those before.
    void WriteNowhere(Clock::time_point now, std::size_t bytes, std::uintptr_t id);
    void OnReport(const Report& report);
    void OnUnderflow(Clock::time_point now);

    // The blocks heard by now go into `heard`, oldest first. `serverThere`: false while there is no
    // server (blocks are then heard in their own time).
    Look Check(Clock::time_point now, bool serverThere, std::vector<std::uintptr_t>& heard);
    // What the server held has been discarded: every block still out counts as heard.
    void Release(Clock::time_point now, std::vector<std::uintptr_t>& heard);

    std::size_t Pending() const { return pending_.size(); }
    bool Known() const { return known_; }

private:
    struct Sample {
        Clock::time_point at;
        std::int64_t read;  // in this side's bytes
    };
    struct Block {
        std::uint64_t end;  // written up to its last byte
        Clock::time_point due;
        std::uintptr_t id;
        bool nowhere;       // played into nothing, or into a stream that is gone: heard when due
    };

    std::int64_t Bytes(Clock::duration d) const;
    double Ms(std::int64_t bytes) const;
    std::int64_t Taken(Clock::time_point now) const;
    bool Heard(Clock::time_point now, std::int64_t& heard) const;
    void Measure();

    const std::uint32_t bytesPerSecond_;
    std::uint64_t written_ = 0;
    Clock::time_point wroteAt_{}, runsOut_{}, ranOutAt_{};
    // Where the stream was and when, the last time a block came to it empty.
    std::int64_t refilledFrom_ = 0;
    Clock::time_point refilledAt_{};
    // The server's last word.
    bool known_ = false;
    std::int64_t offset_ = 0;  // the server's write index less `written_`
    std::int64_t read_ = 0, sink_ = 0;
    bool playing_ = false;
    Clock::time_point at_{};
    // The reports of the last second while the stream played without running out, oldest first,
    // for the staircase's corners and the period.
    std::array<Sample, 128> samples_{};
    std::size_t first_ = 0, count_ = 0;
    std::int64_t corner_ = 0;  // the corners' line at at_
    Clock::time_point nextQuestion_{};
    unsigned questions_ = 0;
    double periodMs_ = kLeastPeriodMs;
    std::deque<Block> pending_;
};
