// A record of how the playback engine sees the stream, one line per block that arrives and per
// timing report of the server, for looking into how it plays. It is written only where the
// environment variable ORVEL_PLAYBACK_TRACE names a file ("%p" in it stands for the
// process's id); else each call does nothing.
#pragma once

#include "playback/playback_engine.h"

#include <chrono>

namespace playback_trace {

// A block was handed to the engine and `bytes` of sound written for it.
void Arrived(std::chrono::steady_clock::time_point now, const PlaybackEngine& engine, std::size_t bytes);
// The server answered a question for the position.
void Reported(std::chrono::steady_clock::time_point now, const FillLevel::Report& report, const PlaybackEngine& engine);

} // namespace playback_trace
