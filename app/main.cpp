#include <QApplication>

#include "app/high_dpi.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "platform/x11/x11_threads.h"

int main(int argc, char *argv[])
{
    // Before any display connection exists: the key listener uses its own connections from
    // two threads.
    tavrix::platform::prepare_x11_threads();
    tavrix::run_startup_probe();
    tavrix::apply_display_platform();
    tavrix::apply_high_dpi_settings();

    QApplication app(argc, argv);
    tavrix::restore_high_dpi_environment();
    int status = 0;
    {
        tavrix::MainWindow window;
        window.show();
        status = app.exec();
        // Loop workers finishing their pass and hotkey threads end before the window goes.
        window.join_workers();
    }
    tavrix::leave_process(status);
}
