// Plain UDP endpoints for the tests (loopback, or addresses of the test's own namespaces).
#pragma once

#include <netinet/in.h>

#include <chrono>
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

// True while some socket holds UDP port on 0.0.0.0 (a bind of our own fails).
bool UdpPortHeld(std::uint16_t port);
// Waits until UdpPortHeld(port) or the time is up.
bool WaitUntilUdpPortHeld(std::uint16_t port, int timeoutMs);
