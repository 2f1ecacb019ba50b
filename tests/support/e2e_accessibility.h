#pragma once
// What a screen reader sees of a running Qt program, for end-to-end tests of the real client:
// the names, roles, states and places on screen of its widgets, read over AT-SPI.
//
// AccessibilityBus starts a private D-Bus session bus whose only service is the AT-SPI bus
// launcher (from at-spi2-core), so a program started with environment() publishes its widget
// tree there and nothing else on the machine (a desktop's own session bus, other tests) is
// involved. AccessibilityReader speaks the D-Bus wire protocol over the accessibility bus's
// socket itself (no D-Bus library needed) and reads the tree of one process. Every call is
// bounded: a program whose GUI thread is busy answers late or not at all, which the reader
// reports as a failed read, never as a hang. Both belong to the thread that created them.

#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tavrix::test {

class AccessibilityBus {
public:
    AccessibilityBus();
    ~AccessibilityBus();  // stops the bus and the launcher it started
    AccessibilityBus(const AccessibilityBus &) = delete;
    AccessibilityBus &operator=(const AccessibilityBus &) = delete;

    // false with *error when dbus-daemon or the AT-SPI bus launcher is missing or does not come up.
    bool start(QString *error);
    void stop();
    QString session_address() const { return address_; }
    // What a program needs to publish its widgets on this bus; Qt programs only do so when a
    // screen reader asks or this is set, and no screen reader runs here.
    void apply_to(QProcessEnvironment *environment) const;

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
};

// One accessible object, as AT-SPI describes it.
struct AccessibleNode {
    std::string path;
    QString name;         // a label's or button's text
    uint32_t role = 0;    // AT-SPI role number (see the constants below)
    bool showing = false; // mapped and not hidden by an ancestor
    QRect extents;        // screen coordinates
    int depth = 0;
};

inline constexpr uint32_t ATSPI_ROLE_LABEL = 29;
inline constexpr uint32_t ATSPI_ROLE_PUSH_BUTTON = 43;
inline constexpr uint32_t ATSPI_ROLE_TEXT = 61;

class AccessibilityReader {
public:
    AccessibilityReader();
    ~AccessibilityReader();
    AccessibilityReader(const AccessibilityReader &) = delete;
    AccessibilityReader &operator=(const AccessibilityReader &) = delete;

    // Asks the session bus for the accessibility bus and connects to it.
    bool connect(const QString &session_address, QString *error);

    // The objects of the program with this process id that are showing, parents before
    // children (a hidden object's children are left out). Fails while the program has not yet
    // joined the bus or does not answer in time.
    std::optional<std::vector<AccessibleNode>> showing_nodes(pid_t pid, QString *error);
    // The text of a text object (a QTextEdit's content).
    std::optional<QString> text_of(pid_t pid, const std::string &path, QString *error);

private:
    struct Connection;
    std::optional<std::string> bus_name_of(pid_t pid, QString *error);

    std::unique_ptr<Connection> bus_;
    pid_t cached_pid_ = 0;
    std::string cached_name_;
};

// The first showing node with this role and exactly this name.
std::optional<AccessibleNode> find_node(const std::vector<AccessibleNode> &nodes, uint32_t role, const QString &name);
// Every name, for failure messages.
QString describe_nodes(const std::vector<AccessibleNode> &nodes);

} // namespace tavrix::test
