/*
 * Takes each block through one pass: read the fill level, let the loop decide, build the sound,
 * book its bytes; the resets start loop and converter afresh together.
 */
#include "playback_engine.h"

#include <cmath>

PlaybackEngine::PlaybackEngine(std::uint32_t sampleRate, int channels)
    : sampleRate_(sampleRate),
      channels_(channels),
      fill_(static_cast<std::uint32_t>(sampleRate * static_cast<std::size_t>(channels) * sizeof(std::int16_t))),
      converter_(channels)
{
}

void PlaybackEngine::Arrive(Clock::time_point now, const std::int16_t* frames, std::size_t count,
                            std::uintptr_t id, bool queueWasFull, std::vector<std::int16_t>& out)
{
    arrival_.at = now;
    // Read before Write() books this block, so the level excludes it.
    arrival_.aheadMs = fill_.AheadMs(now);
    arrival_.periodMs = fill_.PeriodMs();
    arrival_.blockMs = 1000.0 * static_cast<double>(count) / sampleRate_;
    arrival_.queueWasFull = queueWasFull;
    decision_ = controller_.OnArrival(arrival_);

    out.clear();
    if (decision_.leadMs > 0) {
        converter_.Drain(out);  // the end of the sound before, then the silence
        const auto lead = static_cast<std::size_t>(std::lround(decision_.leadMs * sampleRate_ / 1000.0));
        out.resize(out.size() + lead * static_cast<std::size_t>(channels_), 0);
    }
    // Must follow Drain(), which sets the step back to 1.
    converter_.SetStep(decision_.ratio);
    converter_.Convert(frames, count, out);
    // Books the lead and the converted frames, not `count`: at ratio 1.002, 512 frames become
    // about 511.
    fill_.Write(now, out.size() * sizeof(std::int16_t), id);
}

// Bypasses loop and converter, so LastArrival() and LastDecision() keep their earlier values.
void PlaybackEngine::ArriveNowhere(Clock::time_point now, std::size_t count, std::uintptr_t id)
{
    fill_.WriteNowhere(now, count * static_cast<std::size_t>(channels_) * sizeof(std::int16_t), id);
}

void PlaybackEngine::Release(Clock::time_point now, std::vector<std::uintptr_t>& heard)
{
    fill_.Release(now, heard);
    controller_.Restart();
    // Frames still waiting in the old converter belong to the discarded sound and would otherwise
    // come out ahead of the next block.
    converter_ = RateConverter(channels_);
}

void PlaybackEngine::NewStream(Clock::time_point now)
{
    fill_.Restart(now);
    controller_.Restart();
    converter_ = RateConverter(channels_);
}
