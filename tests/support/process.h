// Runs one of the built programs as a child process of the test, and ends it by its id.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class Process {
public:
    // Starts program (a path) with these arguments; stdout and stderr go to files in /tmp.
    explicit Process(const std::string& program, const std::vector<std::string>& args = {});
    ~Process();  // ends the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The exit status once the child has ended within the time, else nothing.
    std::optional<int> Wait(int timeoutMs);
    bool Running();
    void Signal(int signal);
    std::string Stderr() const;
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string errPath_;
};

// Starts the real orvel_rx as a child and waits until it holds port 26002; null (with a test
// failure) when it does not within 10 s.
std::unique_ptr<Process> StartReceiver();

// Ends a receiver started so, and checks that no sanitizer spoke in it.
void StopReceiver(std::unique_ptr<Process>& receiver);

// What a shell command writes on its standard output ("" when it cannot be run).
std::string CommandOutput(const std::string& command);

// The path of a built program, e.g. BuiltProgram("orvel_rx/orvel_rx").
std::string BuiltProgram(const std::string& relative);
