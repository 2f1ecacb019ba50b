// The DevTools pipe against a stand-in browser: a child process that reads the client's commands
// and answers with what the test prepared. A message past the cap must cost no more memory than
// the cap, fail only the command it answers, and leave the pipe working for the next reply.

#include <QFile>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/process_memory.h"
#include "platform/cdp/cdp_connection.h"

using tavrix::cdp::Clock;
using tavrix::cdp::Json;
using tavrix::cdp::Connection;
using tavrix::cdp::Reply;

namespace {

// A small cap of the test's own, so that a message of 64 times the cap stays quick to send and
// the memory the client may use stays clearly apart from the message's size.
constexpr std::size_t kCap = 4u << 20;

// One answer the stand-in writes: a head, `filler` bytes of 'x', a tail; NUL-terminated.
struct Written {
    std::string head;
    std::size_t filler = 0;
    std::string tail;
};

// The peak resident size starts again from the current one.
bool reset_peak()
{
    QFile file("/proc/self/clear_refs");
    return file.open(QIODevice::WriteOnly) && file.write("5") == 1;
}

struct StandIn {
    pid_t pid = -1;
    int to_browser = -1;    // ours to write
    int from_browser = -1;  // ours to read
};

// The child waits for `commands` NUL-terminated commands, writes every answer, then stays until
// its input closes. Only async-signal-safe calls run in it.
StandIn start_stand_in(int commands, const std::vector<Written> &answers)
{
    StandIn s;
    int in[2];   // client -> stand-in
    int out[2];  // stand-in -> client
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return s;
    static const std::string filler(64 * 1024, 'x');
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(in[1]);
        ::close(out[0]);
        const auto write_all = [&](const char *data, std::size_t size) {
            while (size > 0) {
                const ssize_t n = ::write(out[1], data, size);
                if (n <= 0)
                    ::_exit(3);
                data += n;
                size -= static_cast<std::size_t>(n);
            }
        };
        char buffer[4096];
        int seen = 0;
        while (seen < commands) {
            const ssize_t n = ::read(in[0], buffer, sizeof buffer);
            if (n <= 0)
                ::_exit(2);
            for (ssize_t i = 0; i < n; ++i)
                seen += buffer[i] == '\0';
        }
        for (const Written &w : answers) {
            write_all(w.head.data(), w.head.size());
            for (std::size_t left = w.filler; left > 0;) {
                const std::size_t piece = left < filler.size() ? left : filler.size();
                write_all(filler.data(), piece);
                left -= piece;
            }
            write_all(w.tail.data(), w.tail.size() + 1);  // with its NUL
        }
        while (::read(in[0], buffer, sizeof buffer) > 0) {
        }
        ::_exit(0);
    }
    ::close(in[0]);
    ::close(out[1]);
    s.pid = pid;
    s.to_browser = in[1];
    s.from_browser = out[0];
    return s;
}

} // namespace

class CdpConnectionTest : public QObject {
    Q_OBJECT

    tavrix::cdp::OwnedThreads readers;  // joins the stand-ins' readers when the test ends

private Q_SLOTS:
    void an_oversized_reply_fails_only_its_command_data();
    void an_oversized_reply_fails_only_its_command();
    void a_message_the_reader_cannot_handle_ends_the_connection_data();
    void a_message_the_reader_cannot_handle_ends_the_connection();
};

void CdpConnectionTest::an_oversized_reply_fails_only_its_command_data()
{
    QTest::addColumn<qulonglong>("filler");
    QTest::addColumn<bool>("event_first");
    // Past the cap by a little and by far; an oversized event (no id) before them changes nothing.
    QTest::newRow("just past the cap") << qulonglong(kCap) << false;
    QTest::newRow("64 times the cap") << qulonglong(64 * kCap) << false;
    QTest::newRow("after an oversized event") << qulonglong(kCap + 1) << true;
}

void CdpConnectionTest::an_oversized_reply_fails_only_its_command()
{
    QFETCH(qulonglong, filler);
    QFETCH(bool, event_first);

    std::vector<Written> answers;
    if (event_first)
        answers.push_back({R"({"method":"Runtime.consoleAPICalled","params":{"text":")", filler, R"("}})"});
    answers.push_back({R"({"id":1,"result":{"result":{"value":")", filler, R"("}}})"});
    answers.push_back({R"({"id":2,"result":{"result":{"value":"next"}}})", 0, ""});
    const StandIn stand_in = start_stand_in(2, answers);
    QVERIFY(stand_in.pid > 0);

    QVERIFY(reset_peak());
    const long long before_kib = tavrix::test::status_kib("VmRSS");
    QVERIFY(before_kib > 0);

    auto connection = Connection::start(readers, stand_in.pid, stand_in.to_browser, stand_in.from_browser, -1, std::string(), kCap);
    std::string error;
    const std::uint64_t big = connection->post("Runtime.evaluate", Json::object(), "", &error);
    QVERIFY2(big == 1, error.c_str());
    const std::uint64_t small = connection->post("Runtime.evaluate", Json::object(), "", &error);
    QVERIFY2(small == 2, error.c_str());

    const auto started = Clock::now();
    const Reply too_large = connection->wait(big, "Runtime.evaluate", started + std::chrono::seconds(30));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    QVERIFY(!too_large.ok);
    QCOMPARE(QString::fromStdString(too_large.error), QString("浏览器消息过大（超过4 MiB）"));
    // It failed as the message ended, not at the deadline.
    QVERIFY2(waited < std::chrono::seconds(20), qPrintable(QString::number(waited.count())));

    const Reply next = connection->wait(small, "Runtime.evaluate", Clock::now() + std::chrono::seconds(10));
    QVERIFY2(next.ok, next.error.c_str());
    QCOMPARE(next.result["result"]["value"].get<std::string>(), std::string("next"));
    std::string why;
    QVERIFY(connection->alive(&why));

    const long long grown_mib = (tavrix::test::status_kib("VmHWM") - before_kib) / 1024;
    qInfo("message of %llu MiB: the client grew by %lld MiB at its peak", filler >> 20, grown_mib);
    // The start of the message up to the cap (with the room a growing buffer leaves) and the read
    // buffer; the message itself never.
    QVERIFY2(grown_mib < tavrix::test::peak_bound_mib(4 * qint64(kCap >> 20) + 8), qPrintable(QString::number(grown_mib)));

    connection->terminate();
    QVERIFY(connection->wait_until_dead(std::chrono::seconds(10), &why));
}

void CdpConnectionTest::a_message_the_reader_cannot_handle_ends_the_connection_data()
{
    QTest::addColumn<QString>("message");
    // Members of a type the reader does not expect make its JSON reads throw.
    QTest::newRow("reply whose error message is a number") << R"({"id":1,"error":{"message":7}})";
    QTest::newRow("event whose session id is a number")
        << R"({"method":"Target.attachedToTarget","params":{"sessionId":5,"targetInfo":{}}})";
    QTest::newRow("event whose method is an object") << R"({"method":{"name":"x"}})";
}

void CdpConnectionTest::a_message_the_reader_cannot_handle_ends_the_connection()
{
    QFETCH(QString, message);
    const StandIn stand_in = start_stand_in(2, {{message.toStdString(), 0, ""}});
    QVERIFY(stand_in.pid > 0);
    auto connection = Connection::start(readers, stand_in.pid, stand_in.to_browser, stand_in.from_browser, -1, std::string());
    std::string error;
    const std::uint64_t first = connection->post("Runtime.evaluate", Json::object(), "", &error);
    QVERIFY2(first == 1, error.c_str());
    const std::uint64_t second = connection->post("Target.getTargets", Json::object(), "", &error);
    QVERIFY2(second == 2, error.c_str());

    // Both waiting commands fail as soon as the message arrives, not at their deadline, and say why.
    const auto started = Clock::now();
    const Reply one = connection->wait(first, "Runtime.evaluate", started + std::chrono::seconds(30));
    const Reply two = connection->wait(second, "Target.getTargets", started + std::chrono::seconds(30));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    QVERIFY2(waited < std::chrono::seconds(10), qPrintable(QString::number(waited.count())));
    for (const Reply &reply : {one, two}) {
        QVERIFY(!reply.ok);
        QVERIFY2(QString::fromStdString(reply.error).startsWith("读取浏览器消息时出错，连接已断开: "), reply.error.c_str());
    }
    // The connection is lost: later commands fail at once, and the browser is told to quit and reaped.
    std::string why;
    QVERIFY(!connection->alive(&why));
    QVERIFY2(QString::fromStdString(why).startsWith("读取浏览器消息时出错"), why.c_str());
    QCOMPARE(connection->post("Runtime.evaluate", Json::object(), "", &error), std::uint64_t(0));
    QCOMPARE(error, why);
    QVERIFY(connection->wait_until_exited(std::chrono::seconds(20)));
}

QTEST_MAIN(CdpConnectionTest)
#include "test_cdp_connection.moc"
