/*
 * Runs the HTTPS test service as a child process and steers it over its own control routes.
 * launch() starts the program and reads its standard output until it has named its CA file and its
 * port; from then on control() sends requests under /_test with a client that trusts that CA. The
 * methods that set or query service state are thin layers over control(), which turns each failure
 * into an empty result and a message for last_error(). A start has to succeed before any of them,
 * and stop() makes them fail again.
 */
#include "local_service.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include "service/json_body.h"

namespace tavrix::test {
namespace {

constexpr int START_TIMEOUT_MS = 15000;
constexpr int STOP_TIMEOUT_MS = 5000;
constexpr long CONTROL_TIMEOUT_MS = 10000;

// Escapes a value for use after "=" in a query: "a b&c" becomes "a%20b%26c". Unescaped, the "&"
// would begin another parameter.
std::string query_value(const std::string &text)
{
    return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

// Gives the string "17" and the number 17 the same form, 17; dump() on a string would add quotes.
std::string text_form(const Json &value)
{
    return value.is_string() ? value.get<std::string>() : value.dump();
}

const char *fault_kind(Fault::Kind kind)
{
    switch (kind) {
    case Fault::Kind::Status: return "status";
    case Fault::Kind::HtmlError: return "html";
    case Fault::Kind::EmptyBody: return "empty";
    case Fault::Kind::NonJson: return "nonjson";
    case Fault::Kind::JsonArray: return "array";
    case Fault::Kind::Stall: return "stall";
    case Fault::Kind::SlowBody: return "slowbody";
    case Fault::Kind::LargeBody: return "large";
    case Fault::Kind::Stream: return "stream";
    case Fault::Kind::Trickle: return "trickle";
    case Fault::Kind::Redirect: return "redirect";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers
    // that check enum switches can point out a kind added later.
    return "status";
}

} // namespace

LocalService::LocalService() = default;

LocalService::~LocalService()
{
    stop();
}

bool LocalService::start(QString *error)
{
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        stop();
        return false;
    };
    // The old service has to be gone before the next line replaces state_dir_, because destroying
    // a QTemporaryDir deletes the directory the service works in.
    stop();
    state_dir_ = std::make_unique<QTemporaryDir>();
    if (!state_dir_->isValid())
        return fail(QStringLiteral("cannot create a state directory: ") + state_dir_->errorString());
    // Port 0 is only the request; the port in use is taken from the READY line. Each start() gets
    // a new, empty state directory.
    return launch(0, state_dir_->path(), error);
}

// Runs the service on a directory that belongs to the caller and is not removed here, so a second
// start_at() with the same directory finds what the first one left. Port 0 is accepted as in
// start().
bool LocalService::start_at(int port, const QString &state_dir, QString *error)
{
    stop();
    state_dir_.reset();
    if (port < 0 || port > 65535) {
        if (error)
            *error = QStringLiteral("not a port: %1").arg(port);
        return false;
    }
    return launch(port, state_dir, error);
}

// Common end of start() and start_at(), both of which have called stop() first. On failure the
// process is stopped and destroyed, and port_ stays 0.
bool LocalService::launch(int requested_port, const QString &state_dir, QString *error)
{
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        stop();
        return false;
    };
    process_ = std::make_unique<QProcess>();
    // The service's own complaints end up in the test log.
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString program = QStringLiteral(TAVRIX_TEST_BIN_DIR "/tavrix-local-service");
    // The service ends with the thread that started it, even when that process is killed (a
    // child role of a test program) and never reaches stop().
    process_->start(QStringLiteral("setpriv"),
                    {QStringLiteral("--pdeathsig"), QStringLiteral("TERM"), QStringLiteral("--"), program,
                     QStringLiteral("--port"), QString::number(requested_port), QStringLiteral("--test-control"),
                     QStringLiteral("--state-dir"), state_dir});
    // Success means only that setpriv ran. It then replaces itself with the service, so the
    // process id stays the same and terminate() in stop() reaches the service itself. A service
    // that cannot be executed shows up below as an early exit.
    if (!process_->waitForStarted(START_TIMEOUT_MS))
        return fail(program + QStringLiteral(": ") + process_->errorString());

    QDeadlineTimer deadline(START_TIMEOUT_MS);
    QByteArray pending;
    std::string ca;
    int port = 0;
    while (port == 0) {
        if (deadline.hasExpired())
            return fail(QStringLiteral("the local service did not report READY within 15 s"));
        // Lines already buffered are taken first, as no new data may follow them. A failed wait
        // can mean an exit or a timeout: the state check tells them apart, and after a timeout the
        // loop returns to the deadline test.
        if (!process_->canReadLine() && !process_->waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            if (process_->state() == QProcess::NotRunning)
                return fail(QStringLiteral("the local service exited with status %1")
                                .arg(process_->exitCode()));
            continue;
        }
        // Handles every complete line that has arrived, so a CA line that comes in the same batch
        // as READY counts in either order. An incomplete line stays in the process's buffer.
        while (process_->canReadLine()) {
            const QString line = QString::fromUtf8(process_->readLine()).trimmed();
            if (line.startsWith(QLatin1String("CA: "))) {
                ca = line.mid(4).toStdString();
            } else if (line.startsWith(QLatin1String("READY "))) {
                const QUrl url(line.mid(6));
                port = url.port();
                if (!url.isValid() || port <= 0)
                    return fail(QStringLiteral("unexpected READY line: ") + line);
            }
        }
    }
    if (ca.empty())
        return fail(QStringLiteral("the local service named no CA"));
    // Set only once everything is known, so a port_ other than 0 means that a launch completed;
    // control() relies on this.
    port_ = port;
    ca_file_ = ca;
    http_ = platform::make_curl_http_client(ca_file_);
    return true;
}

// Asks with SIGTERM first, so the service can end in its own way, and kills it if it is still
// there after 5 s. Does nothing harmful when no service runs, which lets both start methods, a
// failed launch and the destructor call it freely.
void LocalService::stop()
{
    if (process_) {
        if (process_->state() != QProcess::NotRunning) {
            process_->terminate();
            if (!process_->waitForFinished(STOP_TIMEOUT_MS)) {
                process_->kill();
                process_->waitForFinished(STOP_TIMEOUT_MS);
            }
        }
        process_.reset();
    }
    // http_ and ca_file_ keep their old values, so this zero is what makes control() refuse after
    // a stop.
    port_ = 0;
}

// Asks the process itself, so it turns false when the service dies on its own, while port_ keeps
// its value until stop().
bool LocalService::running() const
{
    return process_ && process_->state() == QProcess::Running;
}

// Built from the current port. A new start() may bring another one, so strings and client options
// taken earlier must be fetched again.
std::string LocalService::base_url() const
{
    return "https://127.0.0.1:" + std::to_string(port_) + "/api";
}

std::string LocalService::ca_file() const
{
    return ca_file_;
}

std::string LocalService::pay_url_for(const std::string &payment_id) const
{
    return "https://127.0.0.1:" + std::to_string(port_) + "/pay/" + payment_id;
}

ApiClientOptions LocalService::client_options(const std::string &token_path) const
{
    ApiClientOptions options;
    options.base_url = base_url();
    options.ca_file = ca_file_;
    options.token_path = token_path;
    return options;
}

// Returns a copy under the lock. A later success does not clear the message, so it is meaningful
// only right after a failed call.
std::string LocalService::last_error() const
{
    std::lock_guard<std::mutex> lock(error_mutex_);
    return last_error_;
}

// Sends one control request and returns the answer only if it is HTTP 200 with a JSON object. A
// POST without a body sends {}, and for other methods the body argument is ignored. The lock is
// held just to store an error, not while the request is under way.
std::optional<Json> LocalService::control(const std::string &method, const std::string &path, const Json &body)
{
    const auto fail = [this](const std::string &why) -> std::optional<Json> {
        std::lock_guard<std::mutex> lock(error_mutex_);
        last_error_ = why;
        return std::nullopt;
    };
    if (!http_ || port_ == 0)
        return fail("the local service is not running");
    platform::HttpRequest request;
    request.method = method;
    request.url = "https://127.0.0.1:" + std::to_string(port_) + "/_test" + path;
    if (method == "POST") {
        request.headers = {{"Content-Type", "application/json"}};
        request.body = serialize_body(body.is_null() ? Json::object() : body);
    }
    request.connect_timeout_ms = CONTROL_TIMEOUT_MS;
    request.total_timeout_ms = CONTROL_TIMEOUT_MS;
    const platform::HttpOutcome outcome = http_->send(request);
    if (!outcome.ok)
        return fail(path + ": " + outcome.error);
    // With exceptions off, bad JSON yields a discarded value for which is_object() is false. An
    // HTML error page therefore falls back to its raw text as the message, and a 200 with broken
    // JSON or an array fails at the last check.
    Json parsed = Json::parse(outcome.response.body, nullptr, false);
    if (outcome.response.status != 200) {
        const std::string message = parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()
                                        ? parsed["message"].get<std::string>()
                                        : outcome.response.body;
        return fail(path + ": HTTP " + std::to_string(outcome.response.status) + " " + message);
    }
    if (!parsed.is_object())
        return fail(path + ": the answer is not a JSON object");
    return parsed;
}

std::optional<std::vector<RecordedRequest>> LocalService::requests()
{
    const auto answer = control("GET", "/requests");
    if (!answer)
        return std::nullopt;
    // at() throws on a missing member and get() on a wrong type. The catch turns both into an
    // empty result, so one malformed entry discards the whole list and no exception reaches the
    // test.
    try {
        std::vector<RecordedRequest> list;
        for (const Json &item : answer->at("requests")) {
            RecordedRequest r;
            r.method = item.at("method").get<std::string>();
            r.path = item.at("path").get<std::string>();
            for (const auto &[name, value] : item.at("headers").items())
                r.headers[name] = value.get<std::string>();
            // Bodies travel as base64 because they may hold bytes that a JSON string cannot carry.
            r.body = QByteArray::fromBase64(QByteArray::fromStdString(item.at("body_base64").get<std::string>()))
                         .toStdString();
            list.push_back(std::move(r));
        }
        return list;
    } catch (const std::exception &e) {
        std::lock_guard<std::mutex> lock(error_mutex_);
        last_error_ = std::string("/requests: ") + e.what();
        return std::nullopt;
    }
}

bool LocalService::reset()
{
    return control("POST", "/reset").has_value();
}

bool LocalService::clear_requests()
{
    return control("POST", "/requests/clear").has_value();
}

// Sends every field whatever the kind is, so fields the caller did not set go out with the
// defaults of Fault.
bool LocalService::set_fault(const std::string &path, const Fault &fault)
{
    Json body = Json::object();
    body["path"] = path;
    body["kind"] = fault_kind(fault.kind);
    body["status"] = fault.status;
    body["json"] = fault.json;
    body["seconds"] = fault.seconds;
    body["times"] = fault.times;
    body["bytes"] = fault.bytes;
    body["chunked"] = fault.chunked;
    body["location"] = fault.location;
    return control("POST", "/fault", body).has_value();
}

bool LocalService::clear_faults()
{
    return control("POST", "/faults/clear").has_value();
}

// Takes the id as JSON because it may be a string or a number; both end up as the same query text.
// An answer without a string code gives nothing and leaves last_error() as it was.
std::optional<std::string> LocalService::captcha_code(const Json &captcha_id)
{
    const auto answer = control("GET", "/captcha?id=" + query_value(text_form(captcha_id)));
    if (!answer || !answer->contains("code") || !answer->at("code").is_string())
        return std::nullopt;
    return answer->at("code").get<std::string>();
}

std::optional<std::string> LocalService::last_captcha_code()
{
    const auto answer = control("GET", "/captcha/last");
    if (!answer || !answer->contains("code") || !answer->at("code").is_string())
        return std::nullopt;
    return answer->at("code").get<std::string>();
}

bool LocalService::set_coins(const std::string &phone, long long coins)
{
    return control("POST", "/coins", Json{{"phone", phone}, {"coins", coins}}).has_value();
}

std::optional<long long> LocalService::coins(const std::string &phone)
{
    // The phone is escaped because a leading "+" in a query is commonly read as a space.
    const auto answer = control("GET", "/coins?phone=" + query_value(phone));
    // Accepts integers only: 12 passes, while 12.0 or "12" gives nothing.
    if (!answer || !answer->contains("coins") || !answer->at("coins").is_number_integer())
        return std::nullopt;
    return answer->at("coins").get<long long>();
}

bool LocalService::create_account(const std::string &phone, const std::string &password, long long coins)
{
    return control("POST", "/account", Json{{"phone", phone}, {"password", password}, {"coins", coins}})
        .has_value();
}

std::optional<std::string> LocalService::issue_token(const std::string &phone)
{
    const auto answer = control("POST", "/token", Json{{"phone", phone}});
    if (!answer || !answer->contains("token") || !answer->at("token").is_string())
        return std::nullopt;
    return answer->at("token").get<std::string>();
}

// Replaces the whole mode, not single fields: a member the caller left alone is sent with its
// AnswerMode default. In each chain below, the last text stands for every value not tested before
// it.
bool LocalService::set_answer_mode(const AnswerMode &mode)
{
    Json body = Json::object();
    body["member"] = mode.member == AnswerMode::Member::DownloadUrl ? "download_url" : "data";
    body["link"] = mode.link == AnswerMode::Link::Absolute    ? "absolute"
                   : mode.link == AnswerMode::Link::NonString ? "nonstring"
                                                              : "relative";
    body["charset"] = mode.charset == AnswerMode::Charset::Gbk       ? "gbk"
                      : mode.charset == AnswerMode::Charset::None    ? "none"
                      : mode.charset == AnswerMode::Charset::Unknown ? "unknown"
                                                                     : "utf-8";
    return control("POST", "/answer-mode", body).has_value();
}

bool LocalService::set_numeric_ids(bool numeric)
{
    return control("POST", "/numeric-ids", Json{{"numeric", numeric}}).has_value();
}

bool LocalService::set_fixed_captcha_code(const std::string &code)
{
    return control("POST", "/captcha-code", Json{{"code", code}}).has_value();
}

bool LocalService::set_announcements(const std::string &url, const std::string &tutorial,
                                     const std::string &notification)
{
    return control("POST", "/announcements",
                   Json{{"url", url}, {"tutorial", tutorial}, {"notification", notification}})
        .has_value();
}

bool LocalService::set_payment_status(const std::string &payment_id, const std::string &status)
{
    return control("POST", "/payment-status", Json{{"payment_id", payment_id}, {"status", status}})
        .has_value();
}

std::optional<std::vector<PaymentInfo>> LocalService::payments()
{
    const auto answer = control("GET", "/payments");
    if (!answer)
        return std::nullopt;
    try {
        std::vector<PaymentInfo> list;
        for (const Json &item : answer->at("payments")) {
            PaymentInfo p;
            // Kept as raw JSON, unlike the fields below, so that a numeric id stays a number and a
            // string id stays a string.
            p.id = item.at("payment_id");
            p.phone = item.at("phone").get<std::string>();
            p.amount = item.at("amount").get<long long>();
            p.status = item.at("status").get<std::string>();
            list.push_back(std::move(p));
        }
        return list;
    } catch (const std::exception &e) {
        std::lock_guard<std::mutex> lock(error_mutex_);
        last_error_ = std::string("/payments: ") + e.what();
        return std::nullopt;
    }
}

} // namespace tavrix::test
