// The real process runner against real programs: exit statuses, programs that are missing,
// the time limit (the child is killed and reaped, the wait bounded), where output goes, and
// runs from several threads at once.

#include <QtTest>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process_runner.h"
#include "support/shim_path.h"
#include "support/test_run.h"

using namespace tavrix;
using platform::ProcessOutput;
using platform::ProcessResult;
using Clock = std::chrono::steady_clock;

namespace {

// Signal 0 delivers nothing and only checks that the pid exists. The errno test matters because
// kill also returns -1 with EPERM for a process that exists but may not be signalled.
bool process_gone(long pid)
{
    // A zombie still answers kill(0): gone means killed and reaped.
    return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

// Whole milliseconds, rounded down: 300.9 ms reads as 300, so a lower bound of 300 still holds.
// The steady clock keeps changes to the system time out of the measurement.
long long ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

} // namespace

class ProcessRunnerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void exit_status_data();
    void exit_status();
    void missing_program();
    void path_is_looked_up_at_call_time();
    void time_limit_kills_and_reaps();
    void signal_is_reported();
    void discard_hides_output_and_closes_input();
    void pass_through_output_arrives();
    void descriptors_stay_out_of_the_child();
    void runs_from_several_threads();
};

// Each row runs exit_status() once. 255 is the largest status a child can hand back through exit,
// and 0 is the one row for which finished_ok() must be true.
void ProcessRunnerTest::exit_status_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("0") << 0;
    QTest::newRow("1") << 1;
    QTest::newRow("3") << 3;
    QTest::newRow("255") << 255;
}

void ProcessRunnerTest::exit_status()
{
    QFETCH(int, status);
    auto runner = platform::make_process_runner();
    const ProcessResult r = runner->run("sh", {"-c", "exit " + std::to_string(status)},
                                        ProcessOutput::Discard, std::chrono::seconds(5));
    QVERIFY(r.started);
    QVERIFY(!r.timed_out);
    QVERIFY(!r.signalled);
    QCOMPARE(r.exit_status, status);
    QVERIFY(r.error.empty());
    QCOMPARE(r.finished_ok(), status == 0);
}

void ProcessRunnerTest::missing_program()
{
    auto runner = platform::make_process_runner();
    // The first name has no slash and is searched for on PATH, the second is used as a path
    // directly. Both must end in the same error text, with the program named as the caller gave
    // it.
    for (const std::string program : {"tavrix-no-such-program", "/nonexistent/dir/prog"}) {
        const ProcessResult r = runner->run(program, {"x"}, ProcessOutput::Discard);
        QVERIFY(!r.started);
        QVERIFY(!r.finished_ok());
        QCOMPARE(QString::fromStdString(r.error),
                 QString::fromStdString("无法启动 " + program + ": No such file or directory"));
    }
    // Found but not executable.
    test::ShimPath shims(test::ShimPath::Mode::Replace);
    QVERIFY(shims.add("not-runnable"));
    // Mode 0644 takes away every execute bit while the file stays on PATH, so the lookup finds
    // something that cannot be run.
    QVERIFY(::chmod((shims.bin_dir() + "/not-runnable").c_str(), 0644) == 0);
    const ProcessResult r = runner->run("not-runnable", {}, ProcessOutput::Discard);
    QVERIFY(!r.started);
    // rfind with position 0 matches only at the start of the string. Just the prefix is compared,
    // so the system's reason after it is left open.
    QVERIFY(r.error.rfind("无法启动 not-runnable: ", 0) == 0);
}

void ProcessRunnerTest::path_is_looked_up_at_call_time()
{
    auto runner = platform::make_process_runner();   // made before PATH changes
    test::ShimPath shims(test::ShimPath::Mode::Replace);
    QVERIFY(shims.add("tavrix-late", test::ShimBehaviour::exiting(7)));
    const ProcessResult first = runner->run("tavrix-late", {"a b", ""}, ProcessOutput::Discard);
    QVERIFY(first.started);
    QCOMPARE(first.exit_status, 7);
    const auto calls = shims.calls_of("tavrix-late");
    QCOMPARE(calls.size(), std::size_t(1));
    // Arguments arrive unsplit and unexpanded: no shell in between.
    QCOMPARE(calls[0].args, (std::vector<std::string>{"a b", ""}));

    QVERIFY(shims.remove("tavrix-late"));
    // The same runner that just succeeded must now fail to start the program, so a run depends on
    // what PATH holds at that moment.
    QVERIFY(!runner->run("tavrix-late", {}, ProcessOutput::Discard).started);
}

void ProcessRunnerTest::time_limit_kills_and_reaps()
{
    test::ShimPath shims(test::ShimPath::Mode::Replace);
    test::ShimBehaviour hang;
    // Far longer than any limit used below, so a run that returns early can only have ended the
    // child itself.
    hang.sleep_seconds = 60;
    QVERIFY(shims.add("tavrix-hang", hang));
    auto runner = platform::make_process_runner();

    const auto start = Clock::now();
    const ProcessResult r =
        runner->run("tavrix-hang", {}, ProcessOutput::Discard, std::chrono::milliseconds(300));
    const long long took = ms_since(start);
    qInfo("a 300 ms limit returned after %lld ms", took);

    QVERIFY(r.started);
    QVERIFY(r.timed_out);
    QVERIFY(!r.finished_ok());
    QCOMPARE(QString::fromStdString(r.error),
             QStringLiteral("tavrix-hang 运行超时（0.3 秒），已被终止"));
    // The lower bound shows that the limit was not cut short. The upper one, 1500 ms before
    // scaling, is far below the 60 seconds the child would sleep.
    QVERIFY(took >= 300);
    QVERIFY(took < tavrix::test::scaled_ms(1500));
    const auto calls = shims.calls_of("tavrix-hang");
    QCOMPARE(calls.size(), std::size_t(1));
    QVERIFY(process_gone(calls[0].pid));

    // Whole seconds read as such.
    const ProcessResult two =
        runner->run("tavrix-hang", {}, ProcessOutput::Discard, std::chrono::seconds(1));
    QVERIFY(two.timed_out);
    QCOMPARE(QString::fromStdString(two.error), QStringLiteral("tavrix-hang 运行超时（1 秒），已被终止"));

    // A child that ends in time is not touched by the limit.
    const ProcessResult quick =
        runner->run("sh", {"-c", "exit 4"}, ProcessOutput::Discard, std::chrono::seconds(5));
    QVERIFY(!quick.started);   // PATH holds only the shims here
    QVERIFY(quick.error.rfind("无法启动 sh: ", 0) == 0);
    // An absolute path needs no PATH lookup, so the real shell starts even while PATH is replaced.
    const ProcessResult quick_abs =
        runner->run("/bin/sh", {"-c", "exit 4"}, ProcessOutput::Discard, std::chrono::seconds(5));
    QVERIFY(!quick_abs.timed_out);
    QCOMPARE(quick_abs.exit_status, 4);
}

void ProcessRunnerTest::signal_is_reported()
{
    auto runner = platform::make_process_runner();
    // The shell expands $$ to its own pid and so ends itself with SIGTERM, which is signal 15 in
    // the message below. The five-second limit plays no part, hence timed_out stays false.
    const ProcessResult r =
        runner->run("sh", {"-c", "kill -TERM $$"}, ProcessOutput::Discard, std::chrono::seconds(5));
    QVERIFY(r.started);
    QVERIFY(r.signalled);
    QVERIFY(!r.timed_out);
    QVERIFY(!r.finished_ok());
    QCOMPARE(QString::fromStdString(r.error), QStringLiteral("sh 被信号 15 终止"));
}

void ProcessRunnerTest::discard_hides_output_and_closes_input()
{
    auto runner = platform::make_process_runner();
    int input[2];
    QVERIFY(::pipe(input) == 0);   // an open, never-written stdin would block `read`
    const int saved_in = ::dup(0);
    ::dup2(input[0], 0);

    // Declared outside the block so the results outlive the captures. The checks come only after
    // stdin is restored, because a failing QVERIFY returns at once and would leave descriptor 0 on
    // the pipe.
    ProcessResult r;
    std::string out_text;
    std::string err_text;
    {
        test::FdCapture err(2);
        test::FdCapture out(1);
        // `exit $?` passes on the status of `read`, which is 1 at end of input. With the pipe
        // inherited instead, `read` would block, since its write end is still open here, and the
        // run would hit the time limit.
        r = runner->run("sh", {"-c", "echo visible-out; echo visible-err >&2; read line; exit $?"},
                        ProcessOutput::Discard, std::chrono::seconds(5));
        out_text = out.text();
        err_text = err.text();
    }
    ::dup2(saved_in, 0);
    ::close(saved_in);
    ::close(input[0]);
    ::close(input[1]);

    QVERIFY(!r.timed_out);
    QCOMPARE(r.exit_status, 1);   // `read` met end of input: stdin is /dev/null
    QCOMPARE(QString::fromStdString(out_text), QString());
    QCOMPARE(QString::fromStdString(err_text), QString());
}

void ProcessRunnerTest::pass_through_output_arrives()
{
    auto runner = platform::make_process_runner();
    ProcessResult r;
    std::string out_text;
    std::string err_text;
    {
        test::FdCapture err(2);
        test::FdCapture out(1);
        r = runner->run("sh", {"-c", "echo 经过-out; echo 经过-err >&2"},
                        ProcessOutput::PassThrough, std::chrono::seconds(5));
        // Read while the captures are still alive, as they end with this block.
        out_text = out.text();
        err_text = err.text();
    }
    QVERIFY(r.finished_ok());
    QCOMPARE(QString::fromStdString(out_text), QStringLiteral("经过-out\n"));
    QCOMPARE(QString::fromStdString(err_text), QStringLiteral("经过-err\n"));
}

void ProcessRunnerTest::descriptors_stay_out_of_the_child()
{
    int fds[2];
    QVERIFY(::pipe(fds) == 0);   // no close-on-exec on purpose
    auto runner = platform::make_process_runner();
    for (ProcessOutput mode : {ProcessOutput::Discard, ProcessOutput::PassThrough}) {
        // The shell looks in its own descriptor table: if fds[1] is 7, it tests /proc/<its
        // pid>/fd/7. An inherited descriptor gives status 0, a missing one gives 1, which is the
        // status expected in both output modes.
        const std::string probe = "test -e /proc/$$/fd/" + std::to_string(fds[1]);
        const ProcessResult r = runner->run("sh", {"-c", probe}, mode, std::chrono::seconds(5));
        QVERIFY(r.started);
        QCOMPARE(r.exit_status, 1);
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

void ProcessRunnerTest::runs_from_several_threads()
{
    auto runner = platform::make_process_runner();
    constexpr int kThreads = 6;
    // Each thread writes only its own element, and the array is read after the joins, so no lock
    // is needed.
    ProcessResult results[kThreads];
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < kThreads; ++i) {
        // `i` is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and stays valid, as the threads are joined in this function.
        threads.emplace_back([&, i] {
            // The statuses 10 to 15 differ per thread, so a result delivered to the wrong caller
            // would show.
            results[i] = runner->run("sh", {"-c", "sleep 0.3; exit " + std::to_string(10 + i)},
                                     ProcessOutput::Discard, std::chrono::seconds(5));
        });
    }
    // All joins come before the first check: an early return from a failed QVERIFY would destroy
    // joinable threads and terminate the program.
    for (auto &t : threads)
        t.join();
    // Run one after another, six children would need at least 1800 ms, which is the bound below
    // before scaling. Overlapping runs take little more than 300 ms.
    const long long took = ms_since(start);
    qInfo("%d parallel 300 ms children took %lld ms", kThreads, took);
    for (int i = 0; i < kThreads; ++i) {
        QVERIFY(results[i].started);
        QCOMPARE(results[i].exit_status, 10 + i);
    }
    // Each thread waits for its own child only, so the runs overlap.
    QVERIFY(took < tavrix::test::scaled_ms(300 * kThreads));
}

QTEST_GUILESS_MAIN(ProcessRunnerTest)
#include "test_process_runner.moc"
