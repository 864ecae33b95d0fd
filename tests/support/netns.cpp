/*
 * Builds a small test network by running ip commands, and can also move the test process into
 * namespaces of its own. The constructor does the whole setup and leaves the outcome in ready_, so
 * a test checks Ready() before it uses a host. Host names and addresses are computed again from
 * the prefix, subnet and host index wherever they are needed, which keeps setup, UdpSocketIn and
 * teardown in agreement.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

bool Run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

// Linux interface names hold at most 15 characters, so the process id is cut to five digits: id
// 1234567 and subnet 3 give the bridge ov34567s3br.
TestNetwork::TestNetwork(int hosts, int subnet)
    : prefix_("ov" + std::to_string(getpid() % 100000) + "s" + std::to_string(subnet)),
      bridge_(prefix_ + "br"), hosts_(hosts), subnet_(subnet)
{
    const std::string net = "10.77." + std::to_string(subnet_) + ".";
    ready_ = Run("ip link add " + bridge_ + " type bridge") &&
             Run("ip addr add " + net + "1/24 brd + dev " + bridge_) &&
             Run("ip link set " + bridge_ + " up");
    // The first command that fails ends the setup; what was made before it stays until the
    // destructor runs.
    for (int i = 0; i < hosts_ && ready_; ++i) {
        const std::string ns = Name(i);
        const std::string outer = prefix_ + "h" + std::to_string(i);
        ready_ = Run("ip netns add " + ns) &&
                 Run("ip link add " + outer + " type veth peer name eth0 netns " + ns) &&
                 Run("ip link set " + outer + " master " + bridge_ + " up") &&
                 Run("ip -n " + ns + " addr add " + net + std::to_string(2 + i) + "/24 brd + dev eth0") &&
                 Run("ip -n " + ns + " link set eth0 up") &&
                 Run("ip -n " + ns + " link set lo up");
    }
}

TestNetwork::~TestNetwork()
{
    // Covers every host even after a setup that stopped early: deleting what was never made just
    // fails, and Run's result is ignored here.
    for (int i = 0; i < hosts_; ++i) {
        Run("ip netns del " + Name(i));
        Run("ip link del " + prefix_ + "h" + std::to_string(i));
    }
    Run("ip link del " + bridge_);
}

std::string TestNetwork::Name(int host) const { return prefix_ + "n" + std::to_string(host); }

std::string TestNetwork::BridgeAddress() const { return "10.77." + std::to_string(subnet_) + ".1"; }

std::string TestNetwork::HostAddress(int host) const
{
    return "10.77." + std::to_string(subnet_) + "." + std::to_string(2 + host);
}

std::string TestNetwork::Broadcast() const { return "10.77." + std::to_string(subnet_) + ".255"; }

int TestNetwork::UdpSocketIn(int host, int port) const
{
    // A socket belongs to the namespace it was made in: make it on a thread that enters the
    // host's namespace, so the test's own threads stay where they are.
    int result = -1;
    std::thread([&] {
        const int nsFd = open(("/run/netns/" + Name(host)).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0)
            return;
        if (setns(nsFd, CLONE_NEWNET) == 0) {
            const int s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            if (s >= 0 && bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
                result = s;
            else if (s >= 0)
                close(s);
        }
        // The socket stays in its namespace without this descriptor. Closing the socket is left to
        // the caller.
        close(nsFd);
    }).join();
    return result;
}

bool EnterOwnNetworkNamespace()
{
    // Loopback starts down in a new namespace. The shell that Run starts inherits the namespace,
    // so the command acts there.
    return unshare(CLONE_NEWNET) == 0 && Run("ip link set lo up");
}

bool UseResolverConfig(const std::string& text)
{
    char path[] = "/tmp/orvel-resolv-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         fchmod(fd, 0644) == 0;
    close(fd);
    // The mounts are made private before the bind mount, which could otherwise spread to the
    // namespace the process came from.
    const bool mounted = written && unshare(CLONE_NEWNS) == 0 &&
                         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    unlink(path);  // the mount keeps the file
    return mounted;
}

long UdpDatagramsSent()
{
    // Two "Udp:" lines: the names, then the values.
    std::ifstream snmp("/proc/net/snmp");
    std::string line, names;
    while (std::getline(snmp, line)) {
        if (line.rfind("Udp:", 0) != 0)
            continue;
        if (names.empty()) {
            names = line;
            continue;
        }
        // Names and values are read in step, so the column order does not matter: "Udp:
        // InDatagrams OutDatagrams" over "Udp: 5 7" returns 7.
        std::istringstream n(names), v(line);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "OutDatagrams")
                return std::stol(value);
    }
    return -1;
}
