/*
 * Sends datagrams against steady-clock deadlines, blocking the calling thread until the last is
 * sent. SendPaced derives each deadline from the common start, SendSteadily from the deadline
 * before it.
 */
#include "paced_sender.h"

#include <algorithm>
#include <thread>

void SendPaced(UdpSender& sender, const char* address, std::uint16_t port,
               const std::vector<std::vector<std::uint8_t>>& datagrams,
               std::chrono::microseconds interval)
{
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        // At 32 ms, datagram 3 is due 96 ms after the start, even if datagram 2 left at 90.
        std::this_thread::sleep_until(start + interval * static_cast<long>(i));
        sender.SendTo(address, port, datagrams[i]);
    }
}

void SendSteadily(UdpSender& sender, const char* address, std::uint16_t port,
                  const std::vector<std::vector<std::uint8_t>>& datagrams,
                  std::chrono::microseconds interval)
{
    auto next = std::chrono::steady_clock::now();
    for (const auto& datagram : datagrams) {
        std::this_thread::sleep_until(next);
        sender.SendTo(address, port, datagram);
        next = std::max(next + interval, std::chrono::steady_clock::now());
    }
}
