// Test hosts in network namespaces of the test's own: a bridge in the test's namespace with the
// address 10.77.<subnet>.1/24, and each host in its own namespace at 10.77.<subnet>.(2 + i),
// joined to the bridge by a veth pair. Traffic stays among these namespaces.
#pragma once

#include <string>
#include <vector>

class TestNetwork {
public:
    TestNetwork(int hosts, int subnet);
    ~TestNetwork();  // removes the namespaces, the veth pairs and the bridge
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    bool Ready() const { return ready_; }   // false where namespaces cannot be made (not root)
    std::string BridgeAddress() const;
    std::string HostAddress(int host) const;
    std::string Broadcast() const;
    // A UDP socket made inside the host's namespace and bound there to 0.0.0.0:port; -1 on error.
    int UdpSocketIn(int host, int port) const;

private:
    std::string Name(int host) const;
    std::string prefix_;
    std::string bridge_;
    int hosts_;
    int subnet_;
    bool ready_ = false;
};

// Moves this process (and the children it starts from now on) into a new network namespace with
// only a loopback interface, up. Call it before any other thread starts. False where not allowed.
bool EnterOwnNetworkNamespace();

// Moves this process (and the children it starts from now on) into a new mount namespace in
// which /etc/resolv.conf holds `text`, for the name lookups of the process. Like
// EnterOwnNetworkNamespace, call it before any other thread starts. False where not allowed.
bool UseResolverConfig(const std::string& text);

// The number of UDP datagrams sent in this network namespace so far (/proc/net/snmp).
long UdpDatagramsSent();
