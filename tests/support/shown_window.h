#pragma once
// The window on its real parts against a local answer service, shown: the client half of the
// desktop tests, which look at what the desktop does with its windows. The service outlives the
// window that talks to it.

#include <QString>
#include <QtTest>

#include <memory>

#include "app/main_window.h"
#include "local_service.h"
#include "window_fixture.h"

namespace tavrix::test {

struct ShownWindow {
    LocalService service;
    WindowFixture fixture;
    MainWindow *window = nullptr;

    // False with *why when the service does not start or the window is never exposed.
    bool show(QString *why)
    {
        if (!service.start(why))
            return false;
        window = &fixture.on_real_parts().build(std::make_shared<ApiClient>(service.client_options(fixture.token_path())));
        window->show();
        if (!QTest::qWaitForWindowExposed(window, 10000)) {
            *why = "the main window was never exposed";
            return false;
        }
        return true;
    }
};

} // namespace tavrix::test
