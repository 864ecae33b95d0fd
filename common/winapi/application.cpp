// The application: its identity on the desktop (window class, desktop entry, icon) and what
// happens when the display cannot be reached or goes away.
//
// Qt's X11 platform takes the window class from the application: the instance name from
// argv[0] and the class from the application name, both the program's name here, so that
// WM_CLASS is ("orvel_tx", "orvel_tx") and matches the desktop entry's StartupWMClass. The
// desktop file name is what Wayland compositors and task bars match the entry by.
#include "application.h"

#include "program_identity.h"
#include "window.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

QtMessageHandler g_previousHandler = nullptr;
bool g_starting = false;  // while the application is being made

void Forward(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (g_previousHandler != nullptr)
        g_previousHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

// The platform plugins end the process with a status of their own when the connection to the
// display breaks, after a warning that says so (X11: "The X11 connection broke ...", Wayland:
// "The Wayland connection broke ..." or "... experienced a fatal error ..."). The program ends
// as it does in every other case instead: with one line on stderr, and status 0.
bool DisplayConnectionLost(QtMsgType type, const QString& message)
{
    return type == QtWarningMsg &&
           (message.startsWith(QLatin1String("The X11 connection broke")) ||
            message.startsWith(QLatin1String("The Wayland connection broke")) ||
            message.startsWith(QLatin1String("The Wayland connection experienced a fatal error")));
}

void HandleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Qt gives up with a fatal message (and an abort) when it cannot reach the display it was
    // told to use. Say so in one line and end as a program does that cannot make its window.
    if (g_starting && type == QtFatalMsg) {
        std::fprintf(stderr, "%s: cannot open a window: %s\n", ThisProgram().name,
                     message.toLocal8Bit().constData());
        std::_Exit(EXIT_SUCCESS);
    }
    if (DisplayConnectionLost(type, message)) {
        std::fprintf(stderr, "%s: the connection to the display was lost: %s\n", ThisProgram().name,
                     message.toLocal8Bit().constData());
        std::fflush(stderr);
        std::_Exit(EXIT_SUCCESS);
    }
    Forward(type, context, message);
}

bool HasDisplay()
{
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}

// The program's icon, drawn from its SVG at the sizes window managers and task bars ask for.
// Rendered here with Qt SVG itself, so no image format plugin needs to be found at run time.
QIcon ProgramIcon()
{
    QSvgRenderer renderer(QByteArray(ThisProgram().iconSvg));
    QIcon icon;
    if (!renderer.isValid())
        return icon;
    for (const int size : {16, 24, 32, 48, 64, 128}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

bool EnsureApplication()
{
    if (QCoreApplication::instance() != nullptr) {
        if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr)
            return true;
        std::fprintf(stderr, "%s: the process runs a Qt application without widgets\n", ThisProgram().name);
        return false;
    }
    if (!HasDisplay()) {
        static bool told = false;
        if (!told)
            std::fprintf(stderr, "%s: no display to open a window on "
                                 "(DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset)\n",
                         ThisProgram().name);
        told = true;
        return false;
    }
    // The program's arguments are never handed to Qt: argv[0] is the program's name alone.
    static char name[64];
    std::snprintf(name, sizeof name, "%s", ThisProgram().name);
    static int argc = 1;
    static char* argv[] = {name, nullptr};
    QCoreApplication::setApplicationName(QString::fromLatin1(ThisProgram().name));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(ThisProgram().name));
    g_previousHandler = qInstallMessageHandler(HandleMessage);
    // A write to a display that went away would end the process by SIGPIPE, before the platform
    // plugin has read that the connection broke and said so: ignored, the write fails instead,
    // and the plugin's warning ends the program as above.
    std::signal(SIGPIPE, SIG_IGN);
    g_starting = true;
    static Immortal<QApplication> app(argc, argv);  // threads may still post while the process ends
    g_starting = false;
    app->setQuitOnLastWindowClosed(false);  // only EndDialog ends anything
    QApplication::setWindowIcon(ProgramIcon());
    return true;
}
