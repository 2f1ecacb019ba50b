// Diagnostic lines: the order a hold keeps, and that nobody waits for it.

#include <QtTest>

#include <chrono>
#include <thread>

#include "platform/console.h"
#include "platform/console_hold.h"
#include "support/shim_path.h"

using namespace tavrix;
using namespace tavrix::test;
using Clock = std::chrono::steady_clock;

class ConsoleTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A step that goes on in the background holds the console: its lines come first, the lines
    // printed meanwhile follow in their order, and the threads that print them do not stop.
    void a_hold_keeps_the_order_without_stopping_anyone()
    {
        FdCapture capture;
        auto hold = std::make_shared<platform::ConsoleHold>();
        std::thread step([hold] {
            platform::ConsoleHold::print_through_holds();
            platform::print_line("step 1");
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            platform::print_line("step 2");
            hold->release();
        });
        const auto started = Clock::now();
        platform::print_line("after 1");
        platform::print_line("after 2");
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        step.join();
        platform::print_line("after release");
        const std::vector<std::string> lines = capture.lines();

        QVERIFY2(took < 200, qPrintable(QString("printing during a hold took %1 ms").arg(took)));
        const std::vector<std::string> expected{"step 1", "step 2", "after 1", "after 2", "after release"};
        QCOMPARE(lines, expected);
    }

    // Two holds at once: the waiting lines go when the last one is released.
    void waiting_lines_go_with_the_last_hold()
    {
        auto first = std::make_unique<platform::ConsoleHold>();
        auto second = std::make_unique<platform::ConsoleHold>();
        {
            FdCapture capture;
            platform::print_line("held");
            first->release();
            first->release();  // counts once
            QCOMPARE(capture.text(), std::string());
        }
        FdCapture capture;
        second.reset();
        QCOMPARE(capture.lines(), std::vector<std::string>{"held"});
    }
};

QTEST_GUILESS_MAIN(ConsoleTest)
#include "test_console.moc"
