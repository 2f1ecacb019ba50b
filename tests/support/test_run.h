#pragma once
// How this run of the suite is set up, as the build and the CI script tell every test program.
//
// Time scale: a sanitizer build runs several times slower than the plain one. The build sets
// TAVRIX_TEST_TIME_SCALE for every test (tests/CMakeLists.txt); each wall-clock upper bound a test
// asserts is stretched by it with scaled_ms(). Lower bounds ("took at least the limit") stay as
// they are: a slower build cannot break them. Rows that wait out a limit the client ships with in
// full (tens of seconds) prove nothing more under a sanitizer and run in the plain build only.
//
// Everything required: CI exports TAVRIX_TEST_REQUIRE_ALL=1. A case that cannot run because a part
// it needs is missing (a compositor, a tool, a program the build leaves out when a library is not
// found, a build for the loopback service) then fails instead of being skipped, so that a machine
// missing a part cannot pass the run silently.

#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QtTest>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace tavrix::test {

// A tool's standard output, trimmed, after it ends (15 s at the most); empty when it gave none.
inline QString tool_output(const QString &program, const QStringList &args)
{
    QProcess process;
    process.start(program, args);
    process.waitForFinished(15000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

inline double time_scale()
{
    static const double scale = [] {
        const char *text = std::getenv("TAVRIX_TEST_TIME_SCALE");
        const double value = text ? std::atof(text) : 1.0;
        return value >= 1.0 ? value : 1.0;
    }();
    return scale;
}

inline qint64 scaled_ms(qint64 ms)
{
    return static_cast<qint64>(static_cast<double>(ms) * time_scale());
}

inline std::chrono::milliseconds scaled(std::chrono::milliseconds ms)
{
    return std::chrono::milliseconds(scaled_ms(ms.count()));
}

inline bool plain_timing()
{
    return time_scale() == 1.0;
}

inline bool require_all()
{
    const char *text = std::getenv("TAVRIX_TEST_REQUIRE_ALL");
    return text && *text && std::string(text) != "0";
}

// Waits, serving events, until done() holds. A thread that stop() did not end cannot be joined
// without hanging the run until ctest's limit, nor left behind while it uses the case's objects:
// past the limit the program ends here, naming what was stuck.
template <typename Done>
void finish_within(Done done, qint64 limit_ms, const char *what)
{
    const qint64 limit = scaled_ms(limit_ms);
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit)
            qFatal("%s: still running %lld ms after it was told to stop", what, static_cast<long long>(limit));
        QTest::qWait(10);
    }
}

// Ends a thread however the case leaves it, a failed check's early return included: `end` stops
// it and waits for it through finish_within before it is joined, so that no join is unbounded.
template <typename End>
class EndOnExit {
public:
    explicit EndOnExit(End end) : end_(std::move(end)) {}
    ~EndOnExit() { end_(); }
    EndOnExit(const EndOnExit &) = delete;
    EndOnExit &operator=(const EndOnExit &) = delete;

private:
    End end_;
};

// The usual ending of a thread that has stop(), finished() and join().
template <typename Worker>
auto end_on_exit(Worker &worker, const char *what)
{
    auto end = [&worker, what] {
        worker.stop();
        finish_within([&worker] { return worker.finished(); }, 5000, what);
        worker.join();
    };
    return EndOnExit<decltype(end)>(std::move(end));
}

} // namespace tavrix::test

// A part this case needs is missing: skipped on a developer's machine, a failure in CI.
#define TAVRIX_REQUIRE_PART(reason)                                                                   \
    do {                                                                                               \
        const QByteArray tavrix_missing_part_ = QString(reason).toUtf8();                              \
        if (::tavrix::test::require_all())                                                            \
            QFAIL(("required here (TAVRIX_TEST_REQUIRE_ALL): " + tavrix_missing_part_).constData());  \
        QSKIP(tavrix_missing_part_.constData());                                                       \
    } while (false)

// This case waits out a limit the client ships with, in full: plain build only.
#define TAVRIX_PLAIN_TIMING_ONLY()                                                                     \
    do {                                                                                               \
        if (!::tavrix::test::plain_timing())                                                          \
            QSKIP("waits out a shipped limit in full; the plain run covers it");                     \
    } while (false)
