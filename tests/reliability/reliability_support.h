// What the reliability tests measure: a program's resident memory, the state of a UDP port's
// socket, what a sink's monitor plays and when, and a steady sound into the sender's source.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace reliability {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBlock = 512;           // one datagram, 32 ms of sound
constexpr std::size_t kBytesPerMs = 16;       // µ-law 16000 Hz mono
constexpr std::uint8_t kSilence = 0xFF;

// VmRSS of a process in kB, or -1 when it cannot be read.
long ResidentKb(pid_t pid);

// Records a source of the test's server on a thread of its own, 512 bytes at a time, with the
// time each piece came. It stops by itself when the server goes away.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const char* source = "rxsink.monitor");
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    Bytes Recording() const;
    std::size_t Size() const;
    // When the byte at `index` of the recording had been heard at the latest: the time its piece
    // was read back, less the time of the bytes after it in that piece.
    Clock::time_point HeardBy(std::size_t index) const;
    // Drops what is before `index` from memory; indexes stay those of the whole recording.
    void Forget(std::size_t index);
    std::size_t Start() const;  // the first index still held
    // The index of the first byte at or after `from` that is not silence, or nothing.
    std::optional<std::size_t> FirstSoundFrom(std::size_t from) const;

private:
    void Run(const std::string& source);
    mutable std::mutex mutex_;
    Bytes bytes_;
    std::size_t start_ = 0;                 // index of bytes_[0]
    std::vector<Clock::time_point> times_;  // one per piece, for pieces from start_ on
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Plays `pattern` over and over into a sink of the test's server on a thread of its own, 512
// bytes at a time, until it is destroyed or the server goes away.
class LoopPlayer {
public:
    explicit LoopPlayer(Bytes pattern, const char* sink = "txsink");
    ~LoopPlayer();
    LoopPlayer(const LoopPlayer&) = delete;
    LoopPlayer& operator=(const LoopPlayer&) = delete;
    bool Playing() const { return playing_; }

private:
    void Run(const std::string& sink);
    Bytes pattern_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> playing_{true};
    std::thread thread_;
};

} // namespace reliability
