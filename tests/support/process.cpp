/*
 * Starts a child program with its output captured in a temporary file, and follows it until it is
 * reaped. Wait is the one place that collects the exit status; Running, Signal and the destructor
 * go through it, so they share the result kept in status_. StartReceiver and StopReceiver build on
 * this for the receiver, using its UDP port as the sign that it is up.
 */
#include "process.h"

#include "udp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

Process::Process(const std::string& program, const std::vector<std::string>& args)
{
    char path[] = "/tmp/orvel-proc-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    errPath_ = path;

    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers refer into the strings of `all`, which must not change until execv has used
    // them.
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The child ends with the test process, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent id reveals that.
        if (getppid() != parent)
            _exit(1);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(program.c_str(), argv.data());
        const char failed[] = "test: cannot run the program\n";
        if (write(2, failed, sizeof failed - 1) < 0)
            _exit(126);
        _exit(127);
    }
    close(fd);
    if (pid_ < 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program);
    }
}

Process::~Process()
{
    if (Running()) {
        kill(pid_, SIGKILL);
        Wait(5000);
    }
    unlink(errPath_.c_str());
}

std::optional<int> Process::Wait(int timeoutMs)
{
    if (status_ || pid_ <= 0)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // A child ended by a signal is reported as a shell does: SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Wait(0) polls once and reaps a child that has ended, so Signal does not send to an id already
// given up.
bool Process::Running() { return pid_ > 0 && !Wait(0); }

void Process::Signal(int signal)
{
    if (Running())
        kill(pid_, signal);
}

std::string Process::Stderr() const
{
    std::ifstream in(errPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string CommandOutput(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char line[1024];
        while (fgets(line, sizeof line, p) != nullptr)
            out += line;
        pclose(p);
    }
    return out;
}

std::string BuiltProgram(const std::string& relative)
{
    return std::string(ORVEL_BUILD_DIR) + "/" + relative;
}

std::unique_ptr<Process> StartReceiver()
{
    // A port held by another process would make the wait below succeed without the receiver.
    EXPECT_FALSE(UdpPortHeld(26002)) << "port 26002 is taken before the test";
    auto receiver = std::make_unique<Process>(BuiltProgram("orvel_rx/orvel_rx"));
    if (!WaitUntilUdpPortHeld(26002, 10000)) {
        ADD_FAILURE() << "orvel_rx did not bind port 26002: " << receiver->Stderr();
        return nullptr;
    }
    return receiver;
}

void StopReceiver(std::unique_ptr<Process>& receiver)
{
    if (!receiver)
        return;
    receiver->Signal(SIGTERM);
    receiver->Wait(5000);
    // Read before the reset, because the destructor deletes the output file.
    const std::string said = receiver->Stderr();
    EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
    receiver.reset();
}
