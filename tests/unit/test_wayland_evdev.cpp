// The input-device decoder on recorded event streams, with real XKB keymaps (libxkbcommon and
// the system's XKB data), and what the hotkey rules make of the decoded keys.

#include <QTemporaryDir>
#include <QtTest>

#include <fstream>

#include "answer/answer_events.h"
#include "answer/hotkey_monitor.h"
#include "platform/wayland/evdev_decoder.h"
#include "platform/wayland/wayland_listeners.h"

using namespace tavrix;
using namespace tavrix::platform;
using namespace tavrix::platform::wayland;
using Special = KeyIdentity::Special;
using Stream = std::vector<DeviceEvent>;
using Reports = std::vector<KeyReport>;

// QTest keeps the cells of a data table as QVariants, so addColumn and QFETCH need both vector
// types declared as metatypes. The macro specialises a Qt template, hence its place at global
// scope, ahead of the first use.
Q_DECLARE_METATYPE(Stream)
Q_DECLARE_METATYPE(Reports)

namespace {

// Keyboard 1 and keyboard 2 of the recordings.
constexpr int kFirst = 3;
// The id is what tells the two keyboards apart, so the two-keyboard rows need it to differ from
// kFirst.
constexpr int kSecond = 7;

// Type and code are narrowed to the 16-bit fields of the kernel's input_event. For EV_KEY the
// value is 1 for a press, 0 for a release and 2 for auto-repeat.
DeviceEvent ev(int device, unsigned type, unsigned code, int value) {
    DeviceEvent e;
    e.device = device;
    e.event.type = static_cast<__u16>(type);
    e.event.code = static_cast<__u16>(code);
    e.event.value = value;
    return e;
}
// A key event followed by the SYN_REPORT the kernel sends after it.
void key(Stream &s, unsigned code, int value, int device = kFirst) {
    // The scan value only has to vary with the key: KEY_Q (16) gives 0x70010. Of the three events
    // pushed here, the expected reports know only the EV_KEY one, so the decoder has to pass over
    // the other two.
    s.push_back(ev(device, EV_MSC, MSC_SCAN, 0x70000 + static_cast<int>(code)));
    s.push_back(ev(device, EV_KEY, code, value));
    s.push_back(ev(device, EV_SYN, SYN_REPORT, 0));
}
// A removal carries no key event, just the mark; the decoder has to work out by itself which keys
// that keyboard still held.
void unplug(Stream &s, int device) {
    DeviceEvent e;
    e.device = device;
    e.removed = true;
    s.push_back(e);
}

// The code goes through the decoder's own key_code(), so the expectations follow its numbering and
// do not test it.
KeyReport report(bool press, unsigned evdev_code, Special special, char32_t character = 0) {
    KeyReport r;
    r.press = press;
    r.key.code = EvdevDecoder::key_code(evdev_code);
    r.key.special = special;
    r.key.character = character;
    return r;
}
// The type of the second argument picks the overload: a character such as U'Q' makes a letter
// report, a Special makes a modifier report whose character is 0.
KeyReport down(unsigned code, char32_t c) { return report(true, code, Special::None, c); }
KeyReport up(unsigned code, char32_t c) { return report(false, code, Special::None, c); }
KeyReport down(unsigned code, Special s) { return report(true, code, s); }
KeyReport up(unsigned code, Special s) { return report(false, code, s); }

// Turns reports into text so that a failed QCOMPARE shows the sequence, for example a plus sign,
// the letter and the code in brackets for a press. The special kind wins over the character, so a
// character on a special key does not show.
QString describe(const Reports &reports) {
    QStringList parts;
    for (const KeyReport &r : reports) {
        QString what = r.key.special == Special::LeftShift    ? "LShift"
                       : r.key.special == Special::RightShift ? "RShift"
                       : r.key.special == Special::Other      ? "Other"
                       : r.key.character ? QString::fromUcs4(&r.key.character, 1)
                                         : QString("nul");
        parts << QString("%1%2(%3)").arg(r.press ? "+" : "-").arg(what).arg(r.key.code);
    }
    return parts.join(' ');
}

// A keymap that cannot be built ends the whole run through qFatal. QVERIFY would not compile here,
// as it returns without a value from a function that has to return a translator.
std::unique_ptr<KeyTranslator> layout(const char *name) {
    XkbNames names;
    names.layout = name;
    std::string why;
    auto translator = make_xkb_translator(names, &why);
    if (!translator)
        qFatal("keymap %s: %s", name, why.c_str());
    return translator;
}

// Collects the requests a hotkey monitor posts.
class EventSink : public QObject {
public:
    std::vector<std::pair<bool, bool>> seen;  // visibility_toggle, is_loop
    // Anything received() does not recognise goes on to QObject, so the sink still behaves as a
    // normal event receiver.
    bool event(QEvent *event) override {
        const GetAnswerEvent *request = GetAnswerEvent::received(event);
        if (!request)
            return QObject::event(event);
        seen.emplace_back(request->visibility_toggle, request->is_loop);
        return true;
    }
};

} // namespace

// QtTest runs each test slot once for every row that the slot of the same name ending in _data has
// filled in. The decoder is tested alone first, then together with the hotkey monitor, then the
// choice of keymap and the search for devices.
class WaylandEvdevTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void decodesRecordedStreams_data() {
        QTest::addColumn<QString>("keymap");  // an XKB layout, or "fallback" for the built-in US letters
        QTest::addColumn<Stream>("stream");
        QTest::addColumn<Reports>("expected");

        // The built-in letters must give the same reports as the real US keymap on all of these
        // streams. The keymap is part of the row name to keep the names distinct.
        for (const char *keymap : {"us", "fallback"}) {
            Stream s;
            key(s, KEY_LEFTSHIFT, 1);
            key(s, KEY_Q, 1);
            key(s, KEY_Q, 0);
            key(s, KEY_LEFTSHIFT, 0);
            QTest::addRow("%s: Shift+Q pressed and released", keymap)
                << QString(keymap) << s
                << Reports{down(KEY_LEFTSHIFT, Special::LeftShift), down(KEY_Q, U'Q'), up(KEY_Q, U'Q'),
                           up(KEY_LEFTSHIFT, Special::LeftShift)};

            s.clear();
            key(s, KEY_A, 1);
            for (int i = 0; i < 5; ++i)
                key(s, KEY_A, 2);
            key(s, KEY_A, 0);
            QTest::addRow("%s: a held with auto-repeat is one press", keymap)
                << QString(keymap) << s << Reports{down(KEY_A, U'a'), up(KEY_A, U'a')};

            s.clear();
            key(s, KEY_RIGHTSHIFT, 1);
            key(s, KEY_L, 1);
            // Shift goes up before L does, so L is pressed as a capital and released as a small
            // letter. The character follows the modifiers at the moment of each event; only the
            // key code is the same in both reports.
            key(s, KEY_RIGHTSHIFT, 0);
            key(s, KEY_L, 0);
            QTest::addRow("%s: right Shift", keymap)
                << QString(keymap) << s
                << Reports{down(KEY_RIGHTSHIFT, Special::RightShift), down(KEY_L, U'L'),
                           up(KEY_RIGHTSHIFT, Special::RightShift), up(KEY_L, U'l')};

            s.clear();
            // The lock outlasts the release of its key, so Q is a capital while the only modifier
            // reported is Other. That is what lets the hotkey rules tell it from Shift.
            key(s, KEY_CAPSLOCK, 1);
            key(s, KEY_CAPSLOCK, 0);
            key(s, KEY_Q, 1);
            key(s, KEY_Q, 0);
            QTest::addRow("%s: Caps Lock alone gives a capital but no Shift", keymap)
                << QString(keymap) << s
                << Reports{down(KEY_CAPSLOCK, Special::Other), up(KEY_CAPSLOCK, Special::Other), down(KEY_Q, U'Q'),
                           up(KEY_Q, U'Q')};

            s.clear();
            // XKB's own character lookup turns Ctrl+Q into the control character 0x11; the
            // expected report has the plain letter. No key is released here, and the end of a
            // stream adds no releases of its own.
            key(s, KEY_LEFTCTRL, 1);
            key(s, KEY_LEFTSHIFT, 1);
            key(s, KEY_Q, 1);
            QTest::addRow("%s: Ctrl held does not change the letter", keymap)
                << QString(keymap) << s
                << Reports{down(KEY_LEFTCTRL, Special::Other), down(KEY_LEFTSHIFT, Special::LeftShift),
                           down(KEY_Q, U'Q')};

            s.clear();
            // Six key events make four reports: the second Shift press adds nothing as Shift is
            // already down, and the first release adds nothing as the other keyboard still holds
            // it. A is therefore a capital, and only the last release is reported.
            key(s, KEY_LEFTSHIFT, 1, kFirst);
            key(s, KEY_Q, 1, kSecond);  // a second keyboard, first seen here
            key(s, KEY_LEFTSHIFT, 1, kSecond);
            key(s, KEY_LEFTSHIFT, 0, kFirst);  // still held on the second keyboard
            key(s, KEY_A, 1, kSecond);
            key(s, KEY_LEFTSHIFT, 0, kSecond);
            QTest::addRow("%s: a second keyboard shares the seat's Shift", keymap)
                << QString(keymap) << s
                << Reports{down(KEY_LEFTSHIFT, Special::LeftShift), down(KEY_Q, U'Q'), down(KEY_A, U'A'),
                           up(KEY_LEFTSHIFT, Special::LeftShift)};

            s.clear();
            key(s, KEY_LEFTSHIFT, 1, kSecond);
            key(s, KEY_Q, 1, kFirst);
            // The removal itself has to yield the Shift release; otherwise Shift would stay down
            // for good, and the Q release after it would come out as a capital.
            unplug(s, kSecond);
            key(s, KEY_Q, 0, kFirst);
            QTest::addRow("%s: an unplugged keyboard releases what it held", keymap)
                << QString(keymap) << s
                << Reports{down(KEY_LEFTSHIFT, Special::LeftShift), down(KEY_Q, U'Q'),
                           up(KEY_LEFTSHIFT, Special::LeftShift), up(KEY_Q, U'q')};
        }

        Stream s;
        key(s, KEY_Q, 0);  // held when the keyboard was opened
        key(s, KEY_Q, 1);
        key(s, KEY_Q, 1);  // lost release (SYN_DROPPED)
        // Mouse buttons arrive as EV_KEY too, so only their code sets them apart from keys. Of the
        // five entries in this stream just the first press of Q is reported.
        s.push_back(ev(kFirst, EV_KEY, BTN_LEFT, 1));
        s.push_back(ev(kFirst, EV_KEY, BTN_LEFT, 0));
        QTest::newRow("us: stray release, double press and mouse buttons")
            << QString("us") << s << Reports{down(KEY_Q, U'q')};

        s.clear();
        // KEY_Z names a position on a US keyboard; the German layout has Y there, so the expected
        // letter differs from the constant's name.
        key(s, KEY_LEFTSHIFT, 1);
        key(s, KEY_Z, 1);
        key(s, KEY_Q, 1);
        QTest::newRow("de: the layout picks the letter")
            << QString("de") << s
            << Reports{down(KEY_LEFTSHIFT, Special::LeftShift), down(KEY_Z, U'Y'), down(KEY_Q, U'Q')};

        s.clear();
        key(s, KEY_Q, 1);
        QTest::newRow("ru: a Cyrillic layout gives its own letter")
            << QString("ru") << s << Reports{down(KEY_Q, U'й')};
    }

    void decodesRecordedStreams() {
        QFETCH(QString, keymap);
        QFETCH(Stream, stream);
        QFETCH(Reports, expected);
        // The QByteArray behind constData() lives until the end of the full expression, long
        // enough for layout() to read the name.
        auto translator = keymap == "fallback" ? make_us_letter_translator() : layout(keymap.toUtf8().constData());
        const Reports got = decode_stream(std::move(translator), stream);
        // The text comparison comes first for its readable message; the exact one after it also
        // catches fields that describe() leaves out.
        QCOMPARE(describe(got), describe(expected));
        QVERIFY(got == expected);
    }

    // The decoded keys go through the hotkey rules unchanged: Shift+A and Shift+L fire from
    // either keyboard, Caps Lock never stands in for Shift.
    void hotkeyRulesOnDecodedKeys_data() {
        QTest::addColumn<Stream>("stream");
        QTest::addColumn<int>("toggles");
        QTest::addColumn<int>("loops");

        Stream s;
        key(s, KEY_LEFTSHIFT, 1);
        key(s, KEY_A, 1);
        key(s, KEY_A, 2);
        key(s, KEY_A, 0);
        key(s, KEY_A, 1);  // Shift still held: the set was emptied, nothing fires
        QTest::newRow("Shift+A once, repeat and second press do nothing") << s << 1 << 0;

        s.clear();
        key(s, KEY_CAPSLOCK, 1);
        key(s, KEY_CAPSLOCK, 0);
        key(s, KEY_L, 1);
        QTest::newRow("Caps Lock and L") << s << 0 << 0;

        s.clear();
        key(s, KEY_RIGHTSHIFT, 1, kSecond);
        key(s, KEY_L, 1, kFirst);
        QTest::newRow("right Shift on one keyboard, L on another") << s << 0 << 1;
    }

    void hotkeyRulesOnDecodedKeys() {
        QFETCH(Stream, stream);
        QFETCH(int, toggles);
        QFETCH(int, loops);
        // Declared before the monitor, so it is destroyed after the monitor that posts to it.
        EventSink sink;
        HotkeyMonitor monitor(nullptr, &sink, nullptr);
        for (const KeyReport &r : decode_stream(layout("us"), stream)) {
            if (r.press)
                monitor.on_press(r.key);
            else
                monitor.on_release(r.key);
        }
        // The monitor posts its requests and no event loop runs in this test; without this call
        // the sink would stay empty and every count would be 0.
        QCoreApplication::sendPostedEvents(&sink);
        int seen_toggles = 0, seen_loops = 0;
        for (const auto &request : sink.seen) {
            seen_toggles += request.first;
            seen_loops += request.second;
        }
        QCOMPARE(seen_toggles, toggles);
        QCOMPARE(seen_loops, loops);
    }

    void layoutFromEnvironment() {
        qputenv("XKB_DEFAULT_LAYOUT", "de");
        qputenv("XKB_DEFAULT_VARIANT", "nodeadkeys");
        std::string source;
        const XkbNames names = session_xkb_names(&source);
        // Unset before the checks, because a failing QCOMPARE leaves the function at once and
        // would let the variables leak into later tests.
        qunsetenv("XKB_DEFAULT_LAYOUT");
        qunsetenv("XKB_DEFAULT_VARIANT");
        QCOMPARE(QString::fromStdString(source), QString("XKB_DEFAULT_LAYOUT"));
        QCOMPARE(QString::fromStdString(names.layout), QString("de"));
        QCOMPARE(QString::fromStdString(names.variant), QString("nodeadkeys"));
        std::string why;
        QVERIFY2(make_xkb_translator(names, &why) != nullptr, why.c_str());

        // An unknown layout has to give a null translator and a reason that names the layout, not
        // some other keymap in its place.
        XkbNames bogus;
        bogus.layout = "no-such-layout";
        QVERIFY(make_xkb_translator(bogus, &why) == nullptr);
        QVERIFY2(why.find("no-such-layout") != std::string::npos, why.c_str());
    }

    // Event nodes that are no keyboards (here plain files) are passed over with a reason.
    void scanWithoutKeyboards_data() {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("reason");
        QTest::newRow("empty directory") << QStringList() << "no input devices";
        QTest::newRow("only non-evdev nodes") << QStringList{"event0", "event12"} << "no keyboard among";
        // These names are filtered out before any file is opened as a device, so the reason is the
        // same as for an empty directory. In the row above, the names fit and the contents do not.
        QTest::newRow("names that are no event nodes") << QStringList{"mouse0", "eventx"} << "no input devices";
    }

    void scanWithoutKeyboards() {
        QFETCH(QStringList, files);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        // The temporary stream closes the file at the end of the statement, so the text is on disk
        // before the scan.
        for (const QString &name : files)
            std::ofstream((dir.path() + "/" + name).toStdString()) << "not a device";
        const EvdevScan scan = scan_keyboards(dir.path().toStdString());
        QVERIFY(scan.keyboards.empty());
        QVERIFY2(QString::fromStdString(scan.why).contains(reason), scan.why.c_str());
        std::string why;
        // The listener must refuse for the very reason the scan gave, so the two cannot drift
        // apart.
        QVERIFY(!make_evdev_listener(dir.path().toStdString())->available(&why));
        QCOMPARE(why, scan.why);
    }
};

// Runs on a QCoreApplication, so the test needs no display or compositor.
QTEST_GUILESS_MAIN(WaylandEvdevTest)
#include "test_wayland_evdev.moc"
