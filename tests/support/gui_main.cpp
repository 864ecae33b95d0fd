// The gtest main of tests that run real dialogs: the offscreen platform unless told otherwise,
// the application made on this thread, which becomes the window thread, and the box watcher.
#include "box_watcher.h"

#include "winapi/winapi.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    InitCommonControls();
    if (QApplication::instance() == nullptr) {
        std::fprintf(stderr, "gui_main: InitCommonControls made no application\n");
        return EXIT_FAILURE;
    }
    gui::InstallBoxWatcher();
    return RUN_ALL_TESTS();
}
