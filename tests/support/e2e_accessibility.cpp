/*
 * Starts a private D-Bus session bus for a test and reads a program's widgets from the
 * accessibility bus behind it, with a small D-Bus client written on plain sockets.
 * AccessibilityBus has to be started first, and the program under test launched with the
 * environment from apply_to(). AccessibilityReader then asks the session bus for the accessibility
 * bus address, connects there, finds the program's bus name by its process id and walks its object
 * tree. Requests are encoded by Writer, and replies are decoded by Reader into Value trees. Calls
 * block until a reply or a deadline, and failures come back as an error text.
 */
#include "e2e_accessibility.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>

#include <chrono>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrix::test {

namespace {

constexpr int CALL_TIMEOUT_MS = 10000;  // a GUI thread busy with a network request answers late
constexpr int START_TIMEOUT_MS = 15000;
// Upper limit for the lengths a message declares for its header fields, body and arrays. It is
// checked before waiting for that many bytes, so a corrupt length cannot make the buffer grow
// without end.
constexpr int MAX_MESSAGE = 64 * 1024 * 1024;
// A bit index into the state set, which arrives as 32-bit words: bit 25 of word 0.
constexpr uint32_t STATE_SHOWING = 25;

const char *const LAUNCHER = "/usr/libexec/at-spi-bus-launcher";

// ---------------------------------------------------------------------------------------------
// D-Bus values: what a reply body holds, decoded by its signature.

struct Value {
    char kind = 0;               // the signature code: 'y', 'u', 'i', 's', 'o', 'g', 'a', '(', 'v', 'b', ...
    // Which member is filled depends on kind: 'y', 'b', 'u' and 'h' set number, 'i' sets
    // signed_number alone, and the 16-bit and 64-bit kinds set both. Reading number from an 'i'
    // gives 0.
    uint64_t number = 0;
    int64_t signed_number = 0;
    std::string text;
    std::vector<Value> items;    // array elements, struct members, the variant's one value
};

// Writes a message body or header, little-endian, with D-Bus alignment.
class Writer {
public:
    // Alignment is counted from the start of this string, so its contents must be placed at a
    // multiple of 8 in the final message to stay aligned there.
    std::string data;

    // Pads with nuls up to the next multiple: at size 13, align(8) adds three bytes and ends at
    // 16. An aligned size gets nothing.
    void align(size_t to)
    {
        while (data.size() % to)
            data.push_back('\0');
    }
    void byte(uint8_t value) { data.push_back(static_cast<char>(value)); }
    void u32(uint32_t value)
    {
        align(4);
        for (int i = 0; i < 4; ++i)
            data.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
    // Overwrites four bytes that were already written, for a length that is known only after what
    // follows it. It neither aligns nor grows data.
    void put_u32_at(size_t at, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            data[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    void string(const std::string &value)  // 's' and 'o'
    {
        // The length leaves out the closing nul, which is still sent: "abc" becomes 3, the three
        // letters and a nul, eight bytes in all.
        u32(static_cast<uint32_t>(value.size()));
        data += value;
        data.push_back('\0');
    }
    void signature(const std::string &value)  // 'g'
    {
        // A signature has a one-byte length and therefore no alignment, unlike a string. The cast
        // limits it to 255 characters.
        byte(static_cast<uint8_t>(value.size()));
        data += value;
        data.push_back('\0');
    }
};

// Reads a little-endian message part; any overrun makes ok false instead of reading past the end.
class Reader {
public:
    // Keeps a reference, not a copy: the string has to outlive the reader and must not be changed
    // between reads. Positions are offsets into the whole string, and end is exclusive.
    Reader(const std::string &data, size_t start, size_t end) : data_(data), pos_(start), end_(end), base_(0) {}

    // Once false it stays false, so a caller can do a run of reads and check it once at the end.
    // Values read after a failure mean nothing.
    bool ok = true;

    size_t position() const { return pos_; }

    void align(size_t to)
    {
        // Padding is measured from base_, not from the start of the string. With base 0, position
        // 20 and to = 8, the offset is 4 and the position moves to 24.
        const size_t offset = (pos_ - base_) % to;
        if (offset)
            pos_ += to - offset;
        if (pos_ > end_)
            ok = false;
    }
    void set_base(size_t base) { base_ = base; }
    bool at_end() const { return pos_ >= end_; }

    uint8_t byte()
    {
        if (pos_ + 1 > end_) {
            ok = false;
            return 0;
        }
        return static_cast<uint8_t>(data_[pos_++]);
    }
    uint32_t u32()
    {
        align(4);
        // The alignment above may already have run past the end, so ok is tested along with the
        // four bytes needed.
        if (!ok || pos_ + 4 > end_) {
            ok = false;
            return 0;
        }
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<uint32_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
        pos_ += 4;
        return value;
    }
    uint64_t u64()
    {
        align(8);
        if (!ok || pos_ + 8 > end_) {
            ok = false;
            return 0;
        }
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
            value |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
        pos_ += 8;
        return value;
    }
    std::string bytes(size_t count)
    {
        // The extra byte is the closing nul, which must lie inside the range too, although it is
        // not part of the returned text.
        if (!ok || pos_ + count + 1 > end_) {
            ok = false;
            return std::string();
        }
        std::string value = data_.substr(pos_, count);
        pos_ += count + 1;  // and the terminating nul
        return value;
    }

    // One complete type starting at signature[*at]; advances *at past it.
    Value value(const std::string &signature, size_t *at)
    {
        // Decodes recursively: containers call value() again for their contents, and *at walks the
        // signature while pos_ walks the data. An unknown code or an exhausted signature clears
        // ok.
        Value result;
        if (*at >= signature.size()) {
            ok = false;
            return result;
        }
        const char code = signature[(*at)++];
        result.kind = code;
        switch (code) {
        case 'y':
            result.number = byte();
            break;
        case 'b':
        case 'u':
            result.number = u32();
            break;
        case 'i':
            // The cast restores the sign: the bytes ff ff ff ff become -1, not 4294967295.
            result.signed_number = static_cast<int32_t>(u32());
            break;
        case 'n':
        case 'q': {
            align(2);
            const uint8_t low = byte();
            const uint8_t high = byte();
            // Low byte first: fe ff gives 65534 in number and, through the 16-bit cast below, -2
            // in signed_number.
            result.number = low | (high << 8);
            result.signed_number = static_cast<int16_t>(result.number);
            break;
        }
        case 'x':
        case 't':
        case 'd':
            // A double ('d') is kept as its raw 64-bit pattern and is not converted to a numeric
            // value.
            result.number = u64();
            result.signed_number = static_cast<int64_t>(result.number);
            break;
        case 'h':
            result.number = u32();
            break;
        case 's':
        case 'o':
            result.text = bytes(u32());
            break;
        case 'g':
            result.text = bytes(byte());
            break;
        case 'v': {
            // A variant carries its own signature in the data. It is decoded with a separate
            // cursor, so the outer one moves past the 'v' alone.
            const std::string inner = bytes(byte());
            size_t inner_at = 0;
            if (ok)
                result.items.push_back(value(inner, &inner_at));
            break;
        }
        case 'a': {
            // The length counts the bytes of the elements, without the padding before the first
            // one. That padding is present even in an empty array, so the alignment comes before
            // stop is computed.
            const uint32_t length = u32();
            const size_t element_start = *at;
            align(alignment_of(signature[element_start]));
            const size_t stop = pos_ + length;
            if (!ok || stop > end_ || length > static_cast<uint32_t>(MAX_MESSAGE)) {
                ok = false;
                break;
            }
            size_t after = element_start;
            // Finds where the element type ends without reading data. An empty array decodes no
            // element, so nothing else would move the cursor past its type.
            skip_type(signature, &after);
            while (ok && pos_ < stop) {
                // Elements share one type, so the signature cursor starts again at that type for
                // the next element.
                size_t element_at = element_start;
                result.items.push_back(value(signature, &element_at));
            }
            *at = after;
            break;
        }
        case '(':
        case '{': {
            // Structs and dictionary entries start at a multiple of 8 whatever their first member
            // is. For "(so)" the loop decodes 's' and 'o', stops at ')' and then steps over it.
            align(8);
            const char close = code == '(' ? ')' : '}';
            while (ok && *at < signature.size() && signature[*at] != close)
                result.items.push_back(value(signature, at));
            ++*at;
            break;
        }
        default:
            ok = false;
        }
        return result;
    }

    // Alignment a type needs before its first byte. The default of 4 covers 32-bit numbers as well
    // as strings, object paths and arrays, which begin with a 32-bit length.
    static size_t alignment_of(char code)
    {
        switch (code) {
        case 'y':
        case 'g':
        case 'v':
            return 1;
        case 'n':
        case 'q':
            return 2;
        case 'x':
        case 't':
        case 'd':
        case '(':
        case '{':
            return 8;
        default:
            return 4;
        }
    }

    // Moves *at past one complete type. In "a(yv)" from index 1 it takes '(', skips 'y' and 'v',
    // and steps over ')' to end at 5. An 'a' takes its element type along with it.
    static void skip_type(const std::string &signature, size_t *at)
    {
        if (*at >= signature.size())
            return;
        const char code = signature[(*at)++];
        if (code == 'a') {
            skip_type(signature, at);
        } else if (code == '(' || code == '{') {
            const char close = code == '(' ? ')' : '}';
            while (*at < signature.size() && signature[*at] != close)
                skip_type(signature, at);
            ++*at;
        }
    }

private:
    const std::string &data_;
    size_t pos_;
    size_t end_;
    size_t base_;
};

struct Message {
    uint8_t type = 0;  // 2 reply, 3 error
    // Stays 0 when the header has no such field, as in a signal. Our own serials start at 1, so
    // such a message is not mistaken for an answer.
    uint32_t reply_serial = 0;
    std::string error_name;
    std::string signature;
    std::vector<Value> body;
};

// The unescaped value of key in a D-Bus address ("unix:path=/tmp/x,guid=...").
std::string address_value(const std::string &address, const std::string &key)
{
    // Walks the key=value pairs after the transport name. A missing key gives an empty string,
    // which open() takes as "not this kind of address".
    const size_t colon = address.find(':');
    if (colon == std::string::npos)
        return std::string();
    size_t start = colon + 1;
    while (start < address.size()) {
        size_t comma = address.find(',', start);
        if (comma == std::string::npos)
            comma = address.size();
        const std::string pair = address.substr(start, comma - start);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos && pair.substr(0, equals) == key) {
            // Bytes outside a small set are written as %XX in bus addresses, so a directory with a
            // space arrives as "%20" and must be decoded before it can be used as a socket path.
            const QByteArray raw = QByteArray::fromStdString(pair.substr(equals + 1));
            return QByteArray::fromPercentEncoding(raw).toStdString();
        }
        start = comma + 1;
    }
    return std::string();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// One connection to a bus: EXTERNAL authentication, Hello, and blocking method calls with a
// deadline.

struct AccessibilityReader::Connection {
    // Owned by this object and closed in the destructor; -1 means there is no socket.
    int fd = -1;
    uint32_t serial = 0;
    // Bytes received but not yet consumed. read_line() and read_message() share it, so data that
    // arrives together with an earlier line or message is kept for the next read.
    std::string buffer;

    ~Connection()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Connects, authenticates and registers with the bus, in that order; call() can be used by
    // others only after this has returned true. On failure *error says which step went wrong.
    bool open(const std::string &addresses, QString *error)
    {
        // An address list separated by ';': the first one that connects.
        for (const QString &one : QString::fromStdString(addresses).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const std::string address = one.toStdString();
            if (address.rfind("unix:", 0) != 0)
                continue;
            sockaddr_un socket_address{};
            socket_address.sun_family = AF_UNIX;
            socklen_t length = 0;
            const std::string path = address_value(address, "path");
            const std::string abstract = address_value(address, "abstract");
            // The size test leaves room for the closing nul, which the zeroed structure supplies
            // and the length counts. A path that does not fit is passed over, not cut.
            if (!path.empty() && path.size() < sizeof(socket_address.sun_path)) {
                std::memcpy(socket_address.sun_path, path.data(), path.size());
                length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
            } else if (!abstract.empty() && abstract.size() + 1 < sizeof(socket_address.sun_path)) {
                // An abstract socket name begins with a nul byte in sun_path and has no
                // terminator. The length must be exact, because further bytes would count as part
                // of the name.
                std::memcpy(socket_address.sun_path + 1, abstract.data(), abstract.size());
                length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
            } else {
                continue;
            }
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                continue;
            if (::connect(fd, reinterpret_cast<sockaddr *>(&socket_address), length) == 0)
                break;
            ::close(fd);
            // Back to "no socket", so that the check after the loop sees the failure and the
            // destructor does not close the descriptor a second time.
            fd = -1;
        }
        if (fd < 0) {
            *error = QStringLiteral("cannot connect to the bus at %1").arg(QString::fromStdString(addresses));
            return false;
        }
        // EXTERNAL wants the decimal user id with its characters in hex: user 1000 is sent as
        // "31303030".
        const QByteArray uid = QByteArray::number(static_cast<qulonglong>(::getuid())).toHex();
        // The protocol demands a single nul byte before the first authentication line;
        // std::string(1, '\0') is used because a nul in a literal would end it.
        const std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + uid.toStdString() + "\r\n";
        if (!send_all(hello)) {
            *error = QStringLiteral("cannot write to the bus");
            return false;
        }
        const auto line = read_line(CALL_TIMEOUT_MS);
        if (!line || line->rfind("OK ", 0) != 0) {
            *error = QStringLiteral("the bus refused the authentication: %1").arg(QString::fromStdString(line.value_or("no answer")));
            return false;
        }
        // After BEGIN the connection carries binary messages instead of text lines, so it must
        // follow the OK answer and come before the first call.
        if (!send_all("BEGIN\r\n")) {
            *error = QStringLiteral("cannot write to the bus");
            return false;
        }
        // The bus requires Hello as the first message and answers it with our unique name. The
        // name itself is not needed here, just the fact that an answer came.
        const auto name = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", "", {},
                               error);
        return name.has_value();
    }

    bool send_all(const std::string &bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // send() may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error return instead of a SIGPIPE that would end the test
            // process.
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads more bytes into buffer before the deadline; false on timeout or a closed socket.
    bool fill(std::chrono::steady_clock::time_point deadline)
    {
        // Rounds down to whole milliseconds, so less than one millisecond left already counts as a
        // timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero means the other side closed the connection, a negative value an error; the caller
        // cannot tell these from a timeout.
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    std::optional<std::string> read_line(int timeout_ms)
    {
        // The deadline is fixed once, so data trickling in piece by piece does not extend the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const size_t end = buffer.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                return line;
            }
            if (!fill(deadline))
                return std::nullopt;
        }
    }

    // The next whole message, or nothing by the deadline.
    std::optional<Message> read_message(std::chrono::steady_clock::time_point deadline, QString *error)
    {
        // Sixteen bytes hold the fixed part of the header plus the length of the field array,
        // enough to work out the size of the whole message.
        while (buffer.size() < 16)
            if (!fill(deadline)) {
                *error = QStringLiteral("no answer on the accessibility bus in time");
                return std::nullopt;
            }
        if (buffer[0] != 'l') {
            *error = QStringLiteral("a big-endian message on the bus, which this reader does not decode");
            return std::nullopt;
        }
        Reader fixed(buffer, 0, 16);
        fixed.byte();
        const uint8_t type = fixed.byte();
        fixed.byte();
        fixed.byte();
        const uint32_t body_length = fixed.u32();
        fixed.u32();  // serial
        const uint32_t fields_length = fixed.u32();
        if (body_length > MAX_MESSAGE || fields_length > MAX_MESSAGE) {
            *error = QStringLiteral("an oversized message on the bus");
            return std::nullopt;
        }
        size_t header_end = 16 + fields_length;
        // The header is padded to a multiple of 8 before the body, and the padding is not in
        // fields_length. With 45 bytes of fields, 16 + 45 = 61, and three more bytes give 64.
        header_end += (8 - header_end % 8) % 8;
        const size_t total = header_end + body_length;
        while (buffer.size() < total)
            if (!fill(deadline)) {
                *error = QStringLiteral("a message on the accessibility bus was cut short");
                return std::nullopt;
            }
        Message message;
        message.type = type;
        // Starts at 12, not 16, because an array is decoded from its length onwards. The base
        // stays 0: the message begins at the front of buffer, and header alignment is counted from
        // there.
        Reader fields(buffer, 12, 16 + fields_length);
        const std::string field_signature = "a(yv)";
        size_t at = 0;
        const Value list = fields.value(field_signature, &at);
        for (const Value &field : list.items) {
            // A field is a struct of a code and a variant: items[0] is the code, and the value
            // sits one level deeper, in items[1].items[0].
            if (field.items.size() != 2 || field.items[1].items.empty())
                continue;
            const Value &content = field.items[1].items[0];
            // Codes 4, 5 and 8 are the error name, the reply serial and the body signature; other
            // fields are not needed to match or decode a reply.
            switch (field.items[0].number) {
            case 4: message.error_name = content.text; break;
            case 5: message.reply_serial = static_cast<uint32_t>(content.number); break;
            case 8: message.signature = content.text; break;
            default: break;
            }
        }
        if (!fields.ok) {
            *error = QStringLiteral("an unreadable message header on the bus");
            return std::nullopt;
        }
        Reader body(buffer, header_end, total);
        // Body alignment is counted from the start of the body, which matches how call() builds
        // one in a Writer of its own.
        body.set_base(header_end);
        size_t sig_at = 0;
        // A signature can list several values side by side: "so" takes two rounds and gives two
        // entries in body. Without a signature the body stays empty.
        while (body.ok && sig_at < message.signature.size())
            message.body.push_back(body.value(message.signature, &sig_at));
        // Removes the message even if its body could not be decoded, so buffer starts at the next
        // message. It has to come after decoding, since the readers refer to buffer.
        buffer.erase(0, total);
        if (!body.ok) {
            *error = QStringLiteral("an unreadable message body on the bus (signature %1)")
                         .arg(QString::fromStdString(message.signature));
            return std::nullopt;
        }
        return message;
    }

    // A method call whose arguments are strings and 32-bit numbers, as the signature says.
    struct Argument {
        // The matching signature character decides which of the two is sent; the other is ignored.
        std::string text;
        uint32_t number = 0;
    };

    std::optional<std::vector<Value>> call(const std::string &destination, const std::string &path,
                                           const std::string &interface, const std::string &member,
                                           const std::string &signature, const std::vector<Argument> &arguments,
                                           QString *error, int timeout_ms = CALL_TIMEOUT_MS)
    {
        // The body is built first because the header states its size. Signature characters and
        // arguments are paired one to one, so containers cannot be sent. Anything but 's' and 'o'
        // goes out as 32 bits, which also suits 'i', whose bit pattern is the same.
        Writer body;
        for (size_t i = 0; i < signature.size() && i < arguments.size(); ++i) {
            if (signature[i] == 's' || signature[i] == 'o')
                body.string(arguments[i].text);
            else
                body.u32(arguments[i].number);
        }
        // Incremented before use because D-Bus does not allow serial 0.
        const uint32_t my_serial = ++serial;
        Writer message;
        message.byte('l');
        message.byte(1);  // method call
        message.byte(0);
        message.byte(1);  // protocol version
        message.u32(static_cast<uint32_t>(body.data.size()));
        message.u32(my_serial);
        const size_t fields_length_at = message.data.size();
        // Placeholder for the length of the field array, filled in once the fields are written.
        message.u32(0);
        const size_t fields_start = message.data.size();
        // Writes one header field: a struct, hence the alignment to 8, of a code and a variant
        // that names its own type. The kind 'g' needs the short signature form, other kinds the
        // string form.
        const auto field = [&message](uint8_t code, char kind, const std::string &value) {
            message.align(8);
            message.byte(code);
            message.signature(std::string(1, kind));
            if (kind == 'g')
                message.signature(value);
            else
                message.string(value);
        };
        // Field codes: 1 path, 2 interface, 3 member, 6 destination, 8 body signature. The last is
        // left out for a call without arguments.
        field(1, 'o', path);
        if (!interface.empty())
            field(2, 's', interface);
        field(3, 's', member);
        field(6, 's', destination);
        if (!signature.empty())
            field(8, 'g', signature);
        // Must be taken before the final padding, which the length does not include;
        // read_message() works out the same padding again when it receives a message.
        message.put_u32_at(fields_length_at, static_cast<uint32_t>(message.data.size() - fields_start));
        message.align(8);
        message.data += body.data;
        if (!send_all(message.data)) {
            *error = QStringLiteral("cannot write to the accessibility bus");
            return std::nullopt;
        }
        // One deadline for the whole exchange: unrelated messages that are skipped below do not
        // restart the clock.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto reply = read_message(deadline, error);
            if (!reply)
                return std::nullopt;
            if (reply->reply_serial != my_serial || (reply->type != 2 && reply->type != 3))
                continue;  // signals and stale replies
            if (reply->type == 3) {
                QString detail;
                // An error reply normally carries a readable explanation as its first value; the
                // error name alone is reported if there is none.
                if (!reply->body.empty())
                    detail = QString::fromStdString(reply->body[0].text);
                *error = QStringLiteral("%1.%2 on %3: %4 %5")
                             .arg(QString::fromStdString(interface), QString::fromStdString(member),
                                  QString::fromStdString(path), QString::fromStdString(reply->error_name), detail);
                return std::nullopt;
            }
            // May be an empty vector when the method returns nothing. That still counts as
            // success, so callers who expect a value test for empty() as well as for no result.
            return reply->body;
        }
    }
};

// ---------------------------------------------------------------------------------------------

AccessibilityBus::AccessibilityBus() = default;

AccessibilityBus::~AccessibilityBus()
{
    stop();
}

// Writes the bus configuration into the temporary directory, starts dbus-daemon on it and waits
// until the address is printed. The accessibility launcher does not run yet; the daemon starts it
// when a client first calls org.a11y.Bus.
bool AccessibilityBus::start(QString *error)
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) {
        *error = QStringLiteral("dbus-daemon is not installed (Debian package dbus)");
        return false;
    }
    // Checked up front, because a missing launcher would otherwise show up much later, as a failed
    // call in connect().
    if (!QFile::exists(QString::fromLatin1(LAUNCHER))) {
        *error = QStringLiteral("%1 is missing (Debian package at-spi2-core)").arg(QString::fromLatin1(LAUNCHER));
        return false;
    }
    if (!dir_.isValid()) {
        *error = QStringLiteral("no temporary directory for the bus");
        return false;
    }
    // Only the launcher can be started on this bus: a program that looks for other services
    // (desktop portals, key rings) learns at once that there are none.
    const QString services = dir_.filePath(QStringLiteral("services"));
    const QString runtime = dir_.filePath(QStringLiteral("runtime"));
    QDir().mkpath(services);
    QDir().mkpath(runtime);
    // The runtime directory is meant to be accessible to its owner alone, so the mode is set
    // explicitly and does not depend on the umask.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile service(services + QStringLiteral("/org.a11y.Bus.service"));
    QFile config(dir_.filePath(QStringLiteral("bus.conf")));
    if (!service.open(QIODevice::WriteOnly) || !config.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write the bus configuration");
        return false;
    }
    service.write(QStringLiteral("[D-BUS Service]\nName=org.a11y.Bus\nExec=%1\n").arg(QString::fromLatin1(LAUNCHER)).toUtf8());
    // Closing writes out what QFile still buffers; the daemon reads both files as soon as it
    // starts.
    service.close();
    // With unix:dir the daemon picks the socket name itself inside the directory, so the address
    // cannot be known in advance and has to be read from its output.
    config.write(QStringLiteral(
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig>\n"
                     "  <type>session</type>\n"
                     "  <listen>unix:dir=%1</listen>\n"
                     "  <servicedir>%2</servicedir>\n"
                     "  <policy context=\"default\">\n"
                     "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                     "    <allow eavesdrop=\"true\"/>\n"
                     "    <allow own=\"*\"/>\n"
                     "  </policy>\n"
                     "</busconfig>\n")
                     .arg(dir_.path(), services)
                     .toUtf8());
    config.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The launcher keeps its bus socket under these and would publish the bus on the X root
    // window; neither may touch what other programs on this machine or display use.
    environment.insert(QStringLiteral("HOME"), dir_.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    daemon_.setProcessEnvironment(environment);
    // Keeps warnings on standard error apart from the address line on standard output, and leaves
    // them to be quoted in the error below.
    daemon_.setProcessChannelMode(QProcess::SeparateChannels);
    // Without forking, the daemon stays our direct child, so stop() can end it through daemon_.
    daemon_.start(daemon, {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                           QStringLiteral("--print-address=1")});
    if (!daemon_.waitForStarted(START_TIMEOUT_MS)) {
        *error = QStringLiteral("dbus-daemon did not start: ") + daemon_.errorString();
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    // Waits in slices of 100 ms for a complete line, and gives up early if the daemon exits, for
    // instance over a bad configuration.
    while (!daemon_.canReadLine() && timer.elapsed() < START_TIMEOUT_MS && daemon_.state() == QProcess::Running)
        daemon_.waitForReadyRead(100);
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    if (address_.isEmpty()) {
        *error = QStringLiteral("dbus-daemon printed no address: ") + QString::fromUtf8(daemon_.readAllStandardError());
        stop();
        return false;
    }
    return true;
}

// Leaves a daemon that is not running alone, so the destructor and a failed start() can both call
// it. It may block for up to ten seconds if the daemon does not react.
void AccessibilityBus::stop()
{
    if (daemon_.state() != QProcess::NotRunning) {
        // The launcher and its bus end when they lose this bus.
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) {
            daemon_.kill();
            daemon_.waitForFinished(5000);
        }
    }
    address_.clear();
}

void AccessibilityBus::apply_to(QProcessEnvironment *environment) const
{
    // The address is empty until start() has succeeded, so this has to be called after it and
    // before the program is launched.
    environment->insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
    // Qt normally exposes its widgets only when assistive technology is announced as active; this
    // switches it on without that.
    environment->insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    environment->insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));  // GTK and Chromium stay out
}

// ---------------------------------------------------------------------------------------------

AccessibilityReader::AccessibilityReader() = default;
// Defined here because Connection is complete only in this file, and destroying the pointer to it
// needs the full type.
AccessibilityReader::~AccessibilityReader() = default;

bool AccessibilityReader::connect(const QString &session_address, QString *error)
{
    // Needed just to ask for the address: this connection closes when the function returns, and
    // later calls go over bus_.
    Connection session;
    if (!session.open(session_address.toStdString(), error))
        return false;
    // The first call to this name makes the daemon start the launcher, so the answer can take
    // longer than an ordinary one.
    const auto address = session.call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", "", {}, error);
    if (!address)
        return false;
    if (address->empty() || address->front().text.empty()) {
        *error = QStringLiteral("the accessibility bus launcher gave no address");
        return false;
    }
    auto bus = std::make_unique<Connection>();
    if (!bus->open(address->front().text, error))
        return false;
    // Replaced only after the new connection is open, so a failed connect() leaves an earlier one
    // in use. The cached name belongs to the old bus and is dropped with it.
    bus_ = std::move(bus);
    cached_pid_ = 0;
    return true;
}

// Finds the unique bus name of a process by asking the bus for the process id behind one name
// after another. Needs bus_, which the callers check. The answer is cached, because the search
// takes a round trip per connection.
std::optional<std::string> AccessibilityReader::bus_name_of(pid_t pid, QString *error)
{
    if (cached_pid_ == pid && !cached_name_.empty())
        return cached_name_;
    const auto names = bus_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                                  "", {}, error);
    if (!names || names->empty())
        return std::nullopt;
    for (const Value &name : names->front().items) {
        // Unique names start with ':' and belong to one connection. Well-known names are further
        // names of the same connections, so asking about them would gain nothing.
        if (name.text.rfind(':', 0) != 0)
            continue;
        // A client can leave between the listing and this question. That must not end the search,
        // so its error is kept away from the caller.
        QString ignored;
        const auto owner = bus_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "GetConnectionUnixProcessID", "s", {{name.text, 0}}, &ignored);
        if (owner && !owner->empty() && static_cast<pid_t>(owner->front().number) == pid) {
            cached_pid_ = pid;
            cached_name_ = name.text;
            return name.text;
        }
    }
    *error = QStringLiteral("process %1 has not joined the accessibility bus").arg(pid);
    return std::nullopt;
}

// Returns the application object followed by its showing descendants, or nothing if a required
// call fails on the way; a partly read tree is not handed out.
std::optional<std::vector<AccessibleNode>> AccessibilityReader::showing_nodes(pid_t pid, QString *error)
{
    if (!bus_) {
        *error = QStringLiteral("not connected to the accessibility bus");
        return std::nullopt;
    }
    const auto name = bus_name_of(pid, error);
    if (!name)
        return std::nullopt;
    std::vector<AccessibleNode> nodes;
    // Depth first, children in their order, so a window's widgets come in layout order.
    const std::function<bool(const std::string &, int)> visit = [&](const std::string &path, int depth) -> bool {
        // Limits for a very deep or large tree, or one that loops back on itself. Reaching them
        // counts as success, so the list is cut off without an error.
        if (depth > 40 || nodes.size() > 5000)
            return true;
        AccessibleNode node;
        node.path = path;
        node.depth = depth;
        const auto state = bus_->call(*name, path, "org.a11y.atspi.Accessible", "GetState", "", {}, error);
        if (!state || state->empty())
            return false;
        // For bit 25 this tests word 25 / 32 = 0, shifted right by 25 % 32 = 25. A shorter reply
        // than that counts as not showing.
        const std::vector<Value> &words = state->front().items;
        node.showing = words.size() > STATE_SHOWING / 32 &&
                       (words[STATE_SHOWING / 32].number >> (STATE_SHOWING % 32)) & 1;
        // The application object itself has no SHOWING state; its windows do.
        if (!node.showing && depth > 0)
            return true;
        // Hidden objects have returned by now without a look at their children, so a closed menu
        // or hidden page costs one call and its whole subtree is left out.
        const auto role = bus_->call(*name, path, "org.a11y.atspi.Accessible", "GetRole", "", {}, error);
        // Name is a property, not a method. Properties.Get returns it wrapped in a variant, so the
        // text is found one level down, in items.front().
        const auto title = bus_->call(*name, path, "org.freedesktop.DBus.Properties", "Get", "ss",
                                      {{"org.a11y.atspi.Accessible", 0}, {"Name", 0}}, error);
        if (!role || role->empty() || !title || title->empty() || title->front().items.empty())
            return false;
        node.role = static_cast<uint32_t>(role->front().number);
        node.name = QString::fromStdString(title->front().items.front().text);
        if (depth > 0) {
            // Not every object has a position. A failed GetExtents leaves the node's extents at
            // their default and, with its own error string, does not disturb *error.
            QString no_component;
            const auto extents = bus_->call(*name, path, "org.a11y.atspi.Component", "GetExtents", "u", {{"", 0}},
                                            &no_component);
            if (extents && !extents->empty() && extents->front().items.size() == 4) {
                // The four values are signed 32-bit numbers, which Reader stores in signed_number;
                // x and y can be negative for a window partly off the screen.
                const auto &box = extents->front().items;
                node.extents = QRect(static_cast<int>(box[0].signed_number), static_cast<int>(box[1].signed_number),
                                     static_cast<int>(box[2].signed_number), static_cast<int>(box[3].signed_number));
            }
        }
        // Added before the children are visited, so a parent stands ahead of its descendants in
        // the list and depth is enough to recover the nesting.
        nodes.push_back(node);
        const auto children = bus_->call(*name, path, "org.a11y.atspi.Accessible", "GetChildren", "", {}, error);
        if (!children || children->empty())
            return false;
        for (const Value &child : children->front().items) {
            // A child is a pair of bus name and object path. A path means something only together
            // with its bus name, so children that live in another process are skipped.
            if (child.items.size() != 2 || child.items[0].text != *name)
                continue;
            if (!visit(child.items[1].text, depth + 1))
                return false;
        }
        return true;
    };
    if (!visit("/org/a11y/atspi/accessible/root", 0)) {
        cached_pid_ = 0;  // the program may have gone; ask the bus again next time
        return std::nullopt;
    }
    return nodes;
}

std::optional<QString> AccessibilityReader::text_of(pid_t pid, const std::string &path, QString *error)
{
    if (!bus_) {
        *error = QStringLiteral("not connected to the accessibility bus");
        return std::nullopt;
    }
    const auto name = bus_name_of(pid, error);
    if (!name)
        return std::nullopt;
    // GetText needs an end offset, so the length is asked for first. The two calls are separate,
    // and the text can change in between.
    const auto count = bus_->call(*name, path, "org.freedesktop.DBus.Properties", "Get", "ss",
                                  {{"org.a11y.atspi.Text", 0}, {"CharacterCount", 0}}, error);
    if (!count || count->empty() || count->front().items.empty())
        return std::nullopt;
    // Start and end offsets: with 5 characters the call asks for 0 to 5. The count is an 'i',
    // hence signed_number, and its bits pass unchanged through the unsigned argument.
    const auto text = bus_->call(*name, path, "org.a11y.atspi.Text", "GetText", "ii",
                                 {{"", 0}, {"", static_cast<uint32_t>(count->front().items.front().signed_number)}},
                                 error);
    if (!text || text->empty())
        return std::nullopt;
    return QString::fromStdString(text->front().text);
}

// Returns a copy of the first match in list order, so with several equal nodes the one visited
// earliest wins. The name must match exactly, including case.
std::optional<AccessibleNode> find_node(const std::vector<AccessibleNode> &nodes, uint32_t role, const QString &name)
{
    for (const AccessibleNode &node : nodes)
        if (node.showing && node.role == role && node.name == name)
            return node;
    return std::nullopt;
}

QString describe_nodes(const std::vector<AccessibleNode> &nodes)
{
    QStringList lines;
    // The application object is listed even when no window shows, so a single entry still means
    // that there is nothing to see.
    if (nodes.size() <= 1)
        lines << QStringLiteral("(%1 objects: no window showing)").arg(nodes.size());
    // Unnamed nodes, often plain containers, are left out to keep a failure message readable. The
    // indent is one space per level: a node at depth 2 with role 7 and name OK gives two spaces,
    // then [7] "OK".
    for (const AccessibleNode &node : nodes)
        if (!node.name.isEmpty())
            lines << QStringLiteral("%1[%2] \"%3\"").arg(QString(node.depth, QLatin1Char(' '))).arg(node.role).arg(node.name);
    return lines.join(QLatin1Char('\n'));
}

} // namespace tavrix::test
