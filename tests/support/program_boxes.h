// The message boxes of both programs, in one table for every test that meets one: what each box
// says and its caption. A FAILURE box ends the program's window once it is closed; after a
// WARNING the program goes on.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

struct ProgramBox {
    std::string_view text;
    std::string_view caption;

    bool EndsWindow() const { return caption == "FAILURE"; }
};

inline constexpr ProgramBox kProgramBoxes[] = {
    // Either program, at start.
    {"WSAStartup failed", "FAILURE"},
    // The sender.
    {"waveInOpen failed", "FAILURE"},
    {"sendto failed", "WARNING"},
    {"gethostbyname failed", "WARNING"},
    {"setsockopt failed", "WARNING"},
    // The receiver.
    {"waveOutOpen failed", "FAILURE"},
    {"CreateThread failed", "FAILURE"},
    {"bind failed", "FAILURE"},
};

// The box that says `text`. A text that no program shows is the test's own mistake.
inline const ProgramBox& ProgramBoxSaying(std::string_view text)
{
    for (const ProgramBox& box : kProgramBoxes) {
        if (box.text == text)
            return box;
    }
    throw std::invalid_argument("no program shows a box saying \"" + std::string(text) + "\"");
}
