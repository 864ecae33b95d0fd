// Plain UDP endpoints for the tests (loopback, or addresses of the test's own namespaces).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Datagram {
    std::vector<std::uint8_t> data;
    sockaddr_in from{};
    std::chrono::steady_clock::time_point arrived;
};

class UdpListener {
public:
    // Binds address:port.
    explicit UdpListener(const char* address = "127.0.0.1", std::uint16_t port = 26002);
    ~UdpListener();
    UdpListener(const UdpListener&) = delete;
    UdpListener& operator=(const UdpListener&) = delete;

    std::optional<Datagram> Receive(int timeoutMs);
    // Everything that arrives within the window.
    std::vector<Datagram> ReceiveFor(int milliseconds);
    int Fd() const { return fd_; }

private:
    int fd_;
};

// A listener that collects every datagram on a thread of its own, so the test's thread stays
// free to run the program's window.
class UdpCollector {
public:
    explicit UdpCollector(const char* address = "127.0.0.1", std::uint16_t port = 26002);
    explicit UdpCollector(int boundSocket);  // takes over a bound socket
    ~UdpCollector();
    UdpCollector(const UdpCollector&) = delete;
    UdpCollector& operator=(const UdpCollector&) = delete;

    std::size_t Count() const;
    std::vector<Datagram> All() const;
    std::vector<Datagram> Since(std::size_t index) const;

private:
    void Run();
    int fd_;
    int stopPipe_[2];
    mutable std::mutex mutex_;
    std::vector<Datagram> got_;
    std::thread thread_;
};

class UdpSender {
public:
    UdpSender();
    ~UdpSender();
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;
    void SendTo(const char* address, std::uint16_t port, const std::vector<std::uint8_t>& bytes);
    std::uint16_t LocalPort() const;

private:
    int fd_;
};

// The kernel's view of the socket bound to a UDP port (/proc/net/udp): bytes waiting to be read,
// and datagrams dropped because its buffer was full.
struct UdpSocketState {
    long waitingBytes = 0;
    long drops = 0;
};
std::optional<UdpSocketState> UdpSocketOf(std::uint16_t port);
// True while some socket of this network namespace is bound to the UDP port.
bool UdpPortHeld(std::uint16_t port);
// Waits until UdpPortHeld(port) or the time is up.
bool WaitUntilUdpPortHeld(std::uint16_t port, int timeoutMs);
