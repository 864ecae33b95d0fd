/*
 * Sends and receives IPv4 datagrams over blocking sockets, and reads the kernel's socket table to
 * tell who holds a port. The listener and the collector share one path: bind a socket, poll it,
 * then read one datagram and stamp it with the time. The listener does this on the caller's
 * thread, while the collector does it on its own thread and appends to a list guarded by a mutex,
 * from which callers get copies. The port queries at the end open no socket and work from the
 * table's text alone.
 */
#include "udp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

sockaddr_in Address(const char* address, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1)
        throw std::runtime_error(std::string("bad address ") + address);
    return a;
}

int BoundSocket(const char* address, std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = Address(address, port);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) {
        const std::string why = std::strerror(errno);
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("cannot bind " + std::string(address) + ":" +
                                 std::to_string(port) + ": " + why);
    }
    return fd;
}

// Reads the datagram that is waiting on fd.
std::optional<Datagram> ReadDatagram(int fd)
{
    Datagram d;
    // More than the largest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
    d.data.resize(65536);
    socklen_t length = sizeof d.from;
    const ssize_t n = recvfrom(fd, d.data.data(), d.data.size(), 0,
                               reinterpret_cast<sockaddr*>(&d.from), &length);
    if (n < 0)
        return std::nullopt;
    d.data.resize(static_cast<std::size_t>(n));
    // The time of reading: a datagram that waited in the socket's buffer is stamped when it is
    // taken out, not when it came in.
    d.arrived = std::chrono::steady_clock::now();
    return d;
}

} // namespace

UdpListener::UdpListener(const char* address, std::uint16_t port)
    : fd_(BoundSocket(address, port))
{
}

UdpListener::~UdpListener() { close(fd_); }

std::optional<Datagram> UdpListener::Receive(int timeoutMs)
{
    pollfd p{fd_, POLLIN, 0};
    // A timeout (0) and a failed poll (-1) both come back as nullopt, so the caller can't tell
    // them apart.
    if (poll(&p, 1, timeoutMs) <= 0)
        return std::nullopt;
    return ReadDatagram(fd_);
}

std::vector<Datagram> UdpListener::ReceiveFor(int milliseconds)
{
    std::vector<Datagram> all;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // The time left is worked out anew each round, so a steady stream of datagrams can't
        // stretch the window. It is cut to whole milliseconds: with 0.6 ms left the count is 0 and
        // the loop ends.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (auto d = Receive(static_cast<int>(left.count())))
            all.push_back(std::move(*d));
    }
    return all;
}

UdpCollector::UdpCollector(const char* address, std::uint16_t port)
    : UdpCollector(BoundSocket(address, port))
{
}

UdpCollector::UdpCollector(int boundSocket) : fd_(boundSocket)
{
    if (pipe(stopPipe_) != 0)
        throw std::runtime_error("pipe failed");
    // Started last, since Run uses the socket, the pipe, the mutex and the list at once.
    thread_ = std::thread(&UdpCollector::Run, this);
}

UdpCollector::~UdpCollector()
{
    const char stop = 1;
    if (write(stopPipe_[1], &stop, 1) != 1) {
        // the thread then ends at the next datagram
    }
    // The thread polls the socket and the pipe, so they may be closed only after it has ended.
    thread_.join();
    close(stopPipe_[0]);
    close(stopPipe_[1]);
    close(fd_);
}

void UdpCollector::Run()
{
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // Waits without a time limit; a byte in the pipe is what wakes it to stop. Stop is checked
        // first, so datagrams still waiting at that moment are not collected.
        if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0)
            return;
        if (std::optional<Datagram> d = ReadDatagram(fd_)) {
            std::lock_guard lock(mutex_);
            got_.push_back(std::move(*d));
        }
    }
}

std::size_t UdpCollector::Count() const
{
    std::lock_guard lock(mutex_);
    return got_.size();
}

std::vector<Datagram> UdpCollector::All() const
{
    std::lock_guard lock(mutex_);
    return got_;
}

std::vector<Datagram> UdpCollector::Since(std::size_t index) const
{
    std::lock_guard lock(mutex_);
    // The list only grows, so an earlier Count() stays a valid index: 3 of 5 gives the last two,
    // and 5 of 5 gives none.
    if (index >= got_.size())
        return {};
    return {got_.begin() + static_cast<long>(index), got_.end()};
}

UdpSender::UdpSender() : fd_(socket(AF_INET, SOCK_DGRAM, 0))
{
    if (fd_ < 0)
        throw std::runtime_error("socket failed");
}

UdpSender::~UdpSender() { close(fd_); }

void UdpSender::SendTo(const char* address, std::uint16_t port,
                       const std::vector<std::uint8_t>& bytes)
{
    const sockaddr_in a = Address(address, port);
    if (sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a),
               sizeof a) < 0)
        throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
}

// The kernel picks the port at the first SendTo; before that this gives 0.
std::uint16_t UdpSender::LocalPort() const
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

std::optional<UdpSocketState> UdpSocketOf(std::uint16_t port)
{
    char wanted[16];
    // The table writes ports as four upper-case hex digits: 26002 becomes ":6592", which ends a
    // local field such as "0100007F:6592".
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        // sl local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ref pointer drops
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode,
            ref, pointer;
        long drops = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode >> ref >> pointer >> drops;
        if (local.size() < 5 || local.substr(local.size() - 5) != wanted)
            continue;
        UdpSocketState s;
        // The receive queue is the hex number after the colon: "00000000:00000300" gives 768. The
        // first row with the port is the one reported.
        s.waitingBytes = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
        s.drops = drops;
        return s;
    }
    return std::nullopt;
}

bool UdpPortHeld(std::uint16_t port)
{
    // Read from the kernel's table rather than by binding: a probe bind could itself take the
    // port from the program that is about to bind it.
    return UdpSocketOf(port).has_value();
}

bool WaitUntilUdpPortHeld(std::uint16_t port, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The port is looked up before the clock, so even a timeout of 0 checks once.
    while (!UdpPortHeld(port)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // With no descriptors, poll just sleeps for 10 ms.
        poll(nullptr, 0, 10);
    }
    return true;
}
