// The message-box watcher of the tests that run real dialogs (those linked with
// orvel_gui_support, whose main installs it).
//
// Every message box that shows while a test runs is matched against the boxes the test said it
// expects, in the order it said so. A box that the test did not expect, or that says something
// else, fails the test at once with its text and caption and is closed with OK: the program then
// goes on (or ends), and the test ends with a failure that names the box instead of waiting for
// its time limit. An expected box that has not shown when the test ends fails it too.
//
//     gui::ExpectProgramBox("sendto failed", [&] {
//         ...              // runs while the box is open
//         gui::PressOk();
//     });
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gui {

// What a box said.
struct ShownBox {
    std::string text;
    std::string caption;
};

// A box the test expects to show.
struct ExpectedBox {
    std::string text;
    std::string caption;
    // Runs on the window thread while the box is open, and must close it (gui::PressOk). With
    // none, the box is closed with OK as soon as it shows.
    std::function<void()> whileOpen = {};
    // When set, the box must have an owner window, and that window must end once the box has
    // closed (true) or still run then (false).
    std::optional<bool> endsWindow = {};
};

// The next box not yet expected will be this one.
void ExpectBox(ExpectedBox box);

// The next box will be the programs' box that says `text`, with its caption from the programs'
// table (program_boxes.h); its window must end after it or go on, as the table says.
void ExpectProgramBox(std::string_view text, std::function<void()> whileOpen = {});

// Every box shown in the running test so far, expected or not, in the order they showed.
std::vector<ShownBox> ShownBoxes();

// Installs the watcher for every test of the binary; the application must exist already.
void InstallBoxWatcher();

} // namespace gui
