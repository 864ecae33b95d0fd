// Presses OK on every message box that shows while it lives, and remembers what they said.
#pragma once

#include "gui.h"

#include <QTimer>

#include <string>
#include <vector>

struct ShownBox {
    std::string text, caption;
};

class BoxTaker {
public:
    BoxTaker()
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (QMessageBox* open = gui::OpenMessageBox()) {
                boxes.push_back({gui::TextOf(open), gui::CaptionOf(open)});
                gui::PressOk();
            }
        });
        timer_.start(5);
    }
    std::vector<ShownBox> boxes;

private:
    QTimer timer_;
};
