// tavrix-local-service: a loopback HTTPS answer service for development and tests.
//
//   tavrix-local-service [--port N] [--host ADDR] [--state-dir DIR] [--test-control]
//
// Prints "CA: <ca.pem>", then "READY https://<host>:<port>/api", then the demo account, and
// serves until SIGTERM or SIGINT.

#include <QGuiApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "answer_service.h"
#include "certs.h"

namespace {

constexpr int DEFAULT_PORT = 8443;
constexpr size_t SERVER_THREADS = 64;  // stalled requests must not starve the others
constexpr size_t MAX_BODY = 8 * 1024 * 1024;

const char *const DEMO_PHONE = "13800000000";
const char *const DEMO_PASSWORD = "demo1234";
constexpr long long DEMO_COINS = 100;

void usage(std::FILE *out)
{
    std::fprintf(out,
                 "usage: tavrix-local-service [--port N] [--host ADDR] [--state-dir DIR] [--test-control]\n"
                 "  --port N         port to listen on, 0 for any free port (default %d)\n"
                 "  --host ADDR      address to listen on (default 127.0.0.1)\n"
                 "  --state-dir DIR  where the CA and the server certificate live\n"
                 "                   (default ~/.local/share/tavrix-local-service)\n"
                 "  --test-control   enable the /_test/ endpoints used by the tests\n",
                 DEFAULT_PORT);
}

std::string default_state_dir()
{
    const char *data_home = std::getenv("XDG_DATA_HOME");
    if (data_home && *data_home == '/')
        return std::string(data_home) + "/tavrix-local-service";
    const char *home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/tavrix-local-service";
}

std::string absolute(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char buf[4096];
    if (!::getcwd(buf, sizeof buf))
        return path;
    return std::string(buf) + "/" + path;
}

// Qt's complaint about a missing XDG_RUNTIME_DIR says nothing about this service and would
// land in every test log; everything else goes to stderr as usual.
void qt_message(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths:")))
        return;
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

bool parse_port(const char *text, int *port)
{
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!end || *end != '\0' || end == text || value < 0 || value > 65535)
        return false;
    *port = static_cast<int>(value);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int port = DEFAULT_PORT;
    std::string host = "127.0.0.1";
    std::string state_dir;
    bool test_control = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--port" && has_value) {
            if (!parse_port(argv[++i], &port)) {
                std::fprintf(stderr, "invalid port: %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--host" && has_value) {
            host = argv[++i];
        } else if (arg == "--state-dir" && has_value) {
            state_dir = argv[++i];
        } else if (arg == "--test-control") {
            test_control = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (state_dir.empty())
        state_dir = default_state_dir();
    state_dir = absolute(state_dir);

    // Signals are taken by one thread with sigwait; every other thread, including httplib's
    // workers created later, inherits the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // Captcha pictures need fonts, which need a GUI application, but never a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(qt_message);
    int qt_argc = 1;
    char *qt_argv[] = {argv[0], nullptr};
    QGuiApplication app(qt_argc, qt_argv);

    local_service::CertPaths certs;
    std::string error;
    if (!local_service::ensure_certificates(state_dir, &certs, &error)) {
        std::fprintf(stderr, "cannot prepare certificates in %s: %s\n", state_dir.c_str(), error.c_str());
        return 1;
    }

    httplib::SSLServer server(certs.server_cert.c_str(), certs.server_key.c_str());
    if (!server.is_valid()) {
        std::fprintf(stderr, "cannot load %s / %s\n", certs.server_cert.c_str(), certs.server_key.c_str());
        return 1;
    }
    server.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    server.set_payload_max_length(MAX_BODY);
    // An idle kept-alive connection holds a worker until this runs out, and stopping waits for
    // the workers: keep it short so SIGTERM ends the service within about a second.
    server.set_keep_alive_timeout(1);
    // Headers and body go out in separate writes; without this each answer waits for a delayed ACK.
    server.set_tcp_nodelay(true);

    local_service::AnswerService service(test_control);
    service.add_account(DEMO_PHONE, DEMO_PASSWORD, DEMO_COINS);
    const auto handler = [&service](const httplib::Request &req, httplib::Response &res) {
        service.handle(req, res);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request &, httplib::Response &res) {
            if (res.has_header("Content-Type"))
                return httplib::Server::HandlerResponse::Unhandled;
            res.set_content(res.status == 404 ? R"({"message": "接口不存在"})" : R"({"message": "请求无效"})",
                            "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        res.status = 500;
        res.set_content(R"({"message": "服务器内部错误"})", "application/json");
    });

    if (port == 0) {
        port = server.bind_to_any_port(host);
        if (port <= 0) {
            std::fprintf(stderr, "cannot listen on %s\n", host.c_str());
            return 1;
        }
    } else if (!server.bind_to_port(host, port)) {
        std::fprintf(stderr, "cannot listen on %s:%d\n", host.c_str(), port);
        return 1;
    }
    const std::string origin = "https://" + host + ":" + std::to_string(port);
    service.set_origin(origin);

    std::printf("CA: %s\n", certs.ca_cert.c_str());
    std::printf("READY %s/api\n", origin.c_str());
    std::printf("Demo account: phone %s, password %s, %lld coins\n", DEMO_PHONE, DEMO_PASSWORD, DEMO_COINS);
    std::fflush(stdout);

    std::thread signal_thread([&] {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        service.shut_down();
        server.stop();
    });

    server.listen_after_bind();

    // listen may also end on its own; wake the signal thread so it can be joined.
    service.shut_down();
    pthread_kill(signal_thread.native_handle(), SIGTERM);
    signal_thread.join();
    return 0;
}
