// The receiver's playback engine: what the device hands the server for each block that arrives,
// and which blocks have been heard. It joins the fill-level estimate (FillLevel), the control loop
// (LatencyController) and the rate converter (RateConverter); the device around it speaks to the
// server and to the program.
//
// Sound is 16-bit frames, interleaved. For each block the device asks Arrive() for the frames to
// write (silence leading it in where the stream starts, then the block at the loop's rate ratio),
// writes them all, and passes on the server's timing reports and underflows. Check() says which
// blocks have been heard, when to look again, and when the server holds its sound so long that
// it is to be discarded (the device flushes the stream, then calls Release()).
#pragma once

#include "fill_level.h"
#include "latency_controller.h"
#include "rate_converter.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class PlaybackEngine {
public:
    using Clock = std::chrono::steady_clock;

    PlaybackEngine(std::uint32_t sampleRate, int channels);

    // A block of `frames` frames arrives for a stream that is there; the frames to write go to
    // `out` (which is cleared first). `queueWasFull`: the device had every block of the program
    // queued since the last arrival.
    void Arrive(Clock::time_point now, const std::int16_t* frames, std::size_t count, std::uintptr_t id,
                bool queueWasFull, std::vector<std::int16_t>& out);
    // With no server: the block is played into nothing, in its own time.
    void ArriveNowhere(Clock::time_point now, std::size_t count, std::uintptr_t id);

    void OnReport(const FillLevel::Report& report) { fill_.OnReport(report); }
    void OnUnderflow(Clock::time_point now) { fill_.OnUnderflow(now); }
    FillLevel::Look Check(Clock::time_point now, bool serverThere, std::vector<std::uintptr_t>& heard)
    {
        return fill_.Check(now, serverThere, heard);
    }
    // What the server held is gone (flushed): every block still out is heard, the next one
    // starts the stream afresh.
    void Release(Clock::time_point now, std::vector<std::uintptr_t>& heard);
    // A new stream: nothing of the one before holds.
    void NewStream(Clock::time_point now);

    std::size_t Pending() const { return fill_.Pending(); }
    const FillLevel& Fill() const { return fill_; }
    const LatencyController& Controller() const { return controller_; }
    // The last block's arrival as the loop saw it, and what it decided.
    const LatencyController::Arrival& LastArrival() const { return arrival_; }
    const LatencyController::Decision& LastDecision() const { return decision_; }

private:
    std::uint32_t sampleRate_;
    int channels_;
    FillLevel fill_;
    LatencyController controller_;
    RateConverter converter_;
    LatencyController::Arrival arrival_;
    LatencyController::Decision decision_;
};
