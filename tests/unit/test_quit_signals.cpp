// SIGTERM, SIGINT and SIGHUP reach the GUI thread as a call, inside the event loop, instead of
// ending the process.

#include <QCoreApplication>
#include <QThread>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "app/quit_signals.h"

using namespace tavrix;

class QuitSignalsTest : public QObject {
    Q_OBJECT

    int calls = 0;
    bool on_gui_thread = true;

private Q_SLOTS:
    void initTestCase()
    {
        std::string error;
        QVERIFY2(route_quit_signals(
                     [this] {
                         ++calls;
                         on_gui_thread = on_gui_thread && QThread::currentThread() == QCoreApplication::instance()->thread();
                     },
                     &error),
                 error.c_str());
    }

    void init() { calls = 0; }

    void each_signal_is_handed_to_the_event_loop_data()
    {
        QTest::addColumn<int>("signal_number");
        QTest::newRow("SIGTERM (desktop logout)") << int(SIGTERM);
        QTest::newRow("SIGINT (Ctrl+C)") << int(SIGINT);
        QTest::newRow("SIGHUP (terminal gone)") << int(SIGHUP);
    }

    void each_signal_is_handed_to_the_event_loop()
    {
        QFETCH(int, signal_number);
        // Sent from another thread, as the kernel may deliver it on any thread: nothing happens
        // until the event loop runs, and the process lives on.
        std::thread([signal_number] { ::kill(::getpid(), signal_number); }).join();
        QCOMPARE(calls, 0);
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 5000);
        QVERIFY(on_gui_thread);
    }

    void a_burst_is_one_call_and_later_signals_still_arrive()
    {
        for (int i = 0; i < 1000; ++i)
            ::raise(SIGTERM);
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 5000);
        QTest::qWait(200);
        QCOMPARE(calls, 1);
        ::raise(SIGINT);
        QTRY_COMPARE_WITH_TIMEOUT(calls, 2, 5000);
    }
};

QTEST_GUILESS_MAIN(QuitSignalsTest)
#include "test_quit_signals.moc"
