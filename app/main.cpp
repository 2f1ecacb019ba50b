#include <QApplication>

#include "ui/high_dpi.h"
#include "app/main_window.h"
#include "app/quit_signals.h"
#include "app/startup.h"
#include "platform/console.h"
#include "platform/platform_config.h"
#include "platform/x11/x11_threads.h"

int main(int argc, char *argv[])
{
    // Before any display connection exists: the key listener uses its own connections from
    // two threads.
    tavrix::platform::prepare_x11_threads();
    tavrix::run_startup_probe();
    tavrix::apply_display_platform();
    tavrix::apply_high_dpi_settings();
    tavrix::skip_opengl_probe();

    QApplication app(argc, argv);
    // The Wayland app id: the desktop matches the window to the installed entry (name, icon).
    QGuiApplication::setDesktopFileName(QStringLiteral(TAVRIX_DESKTOP_FILE_ID));
    tavrix::restore_high_dpi_environment();
    tavrix::settle_opengl_probe();
    int status = 0;
    // Routed before the window is built, which may take a while (a browser launch): a signal
    // meanwhile closes the window as soon as it exists.
    tavrix::MainWindow *main_window = nullptr;
    bool close_requested = false;
    std::string signal_error;
    if (!tavrix::route_quit_signals(
            [&] {
                if (main_window)
                    main_window->close();
                else
                    close_requested = true;
            },
            &signal_error))
        tavrix::platform::print_line("警告: " + signal_error);
    {
        tavrix::MainWindow window;
        main_window = &window;
        window.show();
        if (close_requested)
            QMetaObject::invokeMethod(&window, &QWidget::close, Qt::QueuedConnection);
        status = app.exec();
        main_window = nullptr;
        // Loop workers finishing their pass and hotkey threads end before the window goes; its
        // request queue is joined as it goes.
        window.join_workers();
    }
    return tavrix::finish_process(status);
}
