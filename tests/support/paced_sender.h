// Datagrams sent at a sender's pace: one every 32 ms, as orvel_tx sends its blocks.
#pragma once

#include "udp.h"

#include <chrono>
#include <cstdint>
#include <vector>

// Sends the datagrams in order to address:port, the i-th at `interval` * i after the first, on
// the calling thread. Each send keeps to that schedule: one that comes late does not push the
// ones after it back.
void SendPaced(UdpSender& sender, const char* address, std::uint16_t port,
               const std::vector<std::vector<std::uint8_t>>& datagrams,
               std::chrono::microseconds interval = std::chrono::milliseconds(32));

// Sends the datagrams in order to address:port, each at least `interval` after the one before,
// as a source that never runs ahead of real time does: one that comes late on a busy machine
// delays the rest, and never brings a burst.
void SendSteadily(UdpSender& sender, const char* address, std::uint16_t port,
                  const std::vector<std::vector<std::uint8_t>>& datagrams,
                  std::chrono::microseconds interval = std::chrono::milliseconds(32));
