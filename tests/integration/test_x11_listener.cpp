// The XRecord keyboard listener against a real X server: keys are injected through XTEST by a
// separate connection while a Qt line edit (another X client) holds the focus, so every case
// also shows that the keys still reach the focused window.

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <X11/keysym.h>

#include "platform/keyboard_listener.h"
#include "platform/x11/x11_record_detail.h"
#include "platform/x11/x11_threads.h"
#include "support/test_run.h"

using namespace tavrix::platform;
using Special = KeyIdentity::Special;
using Clock = std::chrono::steady_clock;

// Before Qt opens its display, as main() does in the client.
static const bool x11_threads_prepared = prepare_x11_threads();

namespace {

// Keeps the fraction, so a latency of 0.4 ms is reported as 0.4 and not rounded down to 0. The
// result is negative if to lies before from.
double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A second X client that types through XTEST, the way xdotool does, opened at run time like
// the listener itself so the test links no X library either.
class KeyInjector {
public:
    // display_ is set as the last step of open(), after close_ has been checked, so a non-null
    // display_ means close_ can be called.
    ~KeyInjector() {
        if (display_)
            close_(display_);
    }

    // Must return true before any other method is used, because the others call through the
    // function pointers without checking them. On failure *why holds the reason and display_ stays
    // null, which also keeps the destructor from closing anything.
    bool open(QString *why) {
        void *x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        void *xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!x11 || !xtst) {
            *why = QString::fromUtf8(dlerror());
            return false;
        }
        // dlsym yields untyped addresses, so the aliases in the private section have to match the
        // Xlib and XTEST prototypes by hand; the compiler cannot notice a wrong parameter there.
        open_ = reinterpret_cast<OpenFn>(dlsym(x11, "XOpenDisplay"));
        close_ = reinterpret_cast<CloseFn>(dlsym(x11, "XCloseDisplay"));
        keycode_ = reinterpret_cast<KeycodeFn>(dlsym(x11, "XKeysymToKeycode"));
        sync_ = reinterpret_cast<SyncFn>(dlsym(x11, "XSync"));
        lock_group_ = reinterpret_cast<LockGroupFn>(dlsym(x11, "XkbLockGroup"));
        repeat_on_ = reinterpret_cast<RepeatOnFn>(dlsym(x11, "XAutoRepeatOn"));
        fake_key_ = reinterpret_cast<FakeKeyFn>(dlsym(xtst, "XTestFakeKeyEvent"));
        // All pointers are checked before the display is opened, so a connection exists only
        // together with the function that closes it.
        if (!open_ || !close_ || !keycode_ || !sync_ || !lock_group_ || !repeat_on_ || !fake_key_) {
            *why = "a function is missing from libX11 or libXtst";
            return false;
        }
        // A null name makes Xlib read DISPLAY, so the injector types into the same server as Qt
        // but over a connection of its own.
        display_ = open_(nullptr);
        if (!display_) {
            *why = "cannot open DISPLAY " + qEnvironmentVariable("DISPLAY");
            return false;
        }
        return true;
    }

    // Returns 0 when no key of the current keymap produces the keysym. Callers treat 0 as "no such
    // key", which works because X keycodes start at 8.
    unsigned keycode(unsigned long keysym) { return keycode_(display_, keysym); }
    // Returns once the server has taken the event.
    void key(unsigned code, bool press) {
        // The last argument is a delay in milliseconds; 0 has the server process the event at
        // once.
        fake_key_(display_, code, press ? 1 : 0, 0);
        // Xlib buffers requests. XSync sends them and waits for the server's answer, without which
        // a key could sit in the buffer while a case already waits for its report. The 0 keeps
        // queued events instead of discarding them.
        sync_(display_, 0);
    }
    // Press and release are each synced, so they reach the server in this order and the key is not
    // held long enough to start repeating.
    void tap(unsigned code) {
        key(code, true);
        key(code, false);
    }
    // Groups count from 0: with the layouts "us,ru", group 0 is us and group 1 is ru. The group
    // stays locked for the whole server until it is changed again, so a case that switches it has
    // to switch back.
    void lock_group(unsigned group) {
        lock_group_(display_, 0x100 /* XkbUseCoreKbd */, group);
        sync_(display_, 0);
    }
    // heldKeyReportedOnce depends on this: with auto-repeat turned off in the server, a held key
    // would yield one character and the case would prove nothing about repeats.
    void autorepeat_on() {
        repeat_on_(display_);
        sync_(display_, 0);
    }

private:
    using OpenFn = void *(*)(const char *);
    using CloseFn = int (*)(void *);
    using KeycodeFn = unsigned char (*)(void *, unsigned long);
    using SyncFn = int (*)(void *, int);
    using LockGroupFn = int (*)(void *, unsigned, unsigned);
    using RepeatOnFn = int (*)(void *);
    using FakeKeyFn = int (*)(void *, unsigned, int, unsigned long);

    // Null until open() fills them in.
    OpenFn open_ = nullptr;
    CloseFn close_ = nullptr;
    KeycodeFn keycode_ = nullptr;
    SyncFn sync_ = nullptr;
    LockGroupFn lock_group_ = nullptr;
    RepeatOnFn repeat_on_ = nullptr;
    FakeKeyFn fake_key_ = nullptr;
    void *display_ = nullptr;
};

// One callback call as it happened. The time and the thread are taken inside the callback, so they
// describe the listener and not the moment at which the test noticed the event.
struct Reported {
    bool press;
    KeyIdentity key;
    Clock::time_point at;
    std::thread::id thread;
};

// Collects what the listener reports. Callbacks add from the thread of wait() while the test reads
// from the Qt thread, so each method takes the mutex, and events() hands out a copy that can be
// examined without holding it.
class Recorder {
public:
    void add(bool press, const KeyIdentity &key) {
        std::lock_guard<std::mutex> lock(mu_);
        // The time is read under the lock, so the order of the vector is also the order of the
        // timestamps.
        events_.push_back({press, key, Clock::now(), std::this_thread::get_id()});
    }
    std::vector<Reported> events() const {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mu_);
        return events_.size();
    }
    // Matches on the keycode and not on the character, so q and Q from the same physical key are
    // counted together whatever Shift, Caps Lock or the layout did.
    size_t count(bool press, unsigned code) const {
        std::lock_guard<std::mutex> lock(mu_);
        return std::count_if(events_.begin(), events_.end(),
                             [&](const Reported &e) { return e.press == press && e.key.code == code; });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        events_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<Reported> events_;
};

// A listener with its wait() on a thread of its own, like the hotkey monitor runs it. Every join
// is bounded: a wait() that stop() does not end fails the case instead of hanging the program
// until ctest kills it. Such a thread, and the listener it is stuck in, are then left behind on
// purpose: neither can be ended safely, and what they share lives on the heap.
class Running {
public:
    // The wait has to be ended before the join, or the join would run into its limit. A listener
    // the case has already destroyed is null and is skipped, and a thread already joined or
    // detached is no longer joinable, so neither is handled twice.
    ~Running() {
        if (listener)
            listener->stop();
        if (waiter.joinable() && !join_within(tavrix::test::scaled_ms(kJoinLimitMs)))
            qWarning("wait() still blocked %lld ms after stop(); its thread is left behind",
                     static_cast<long long>(tavrix::test::scaled_ms(kJoinLimitMs)));
    }

    // The callbacks keep the bare recorder pointer, so the Recorder has to outlive the waiting
    // thread. The cases declare it before their Running, which is therefore destroyed, and its
    // thread joined, first. A null on_press is replaced by one that just records.
    bool start(Recorder *recorder, QString *error, KeyCallback on_press = nullptr) {
        listener = make_x11_record_listener();
        if (!on_press)
            on_press = [recorder](const KeyIdentity &key) { recorder->add(true, key); };
        std::string why;
        // A failed start returns before launch(), so no thread exists and the destructor has
        // nothing to join.
        if (!listener->start(on_press, [recorder](const KeyIdentity &key) { recorder->add(false, key); }, &why)) {
            *error = QString::fromStdString(why);
            return false;
        }
        launch();
        return true;
    }

    // Separate from start() so that a case can put a thread into wait() on a listener that was not
    // started.
    void launch() {
        // The thread gets the plain pointer because a case may reset the unique_ptr while wait()
        // is running; reading listener from the thread would then race with that reset.
        KeyboardListener *target = listener.get();
        // The thread's own share of the state keeps the mutex and the condition variable alive if
        // the thread is detached and outlives this object.
        std::shared_ptr<State> state = state_;
        waiter = std::thread([this, state, target] {
            // The kernel's thread id, which names the directory under /proc/self/task;
            // std::thread::id cannot be used for that.
            waiter_tid.store(static_cast<long>(::syscall(SYS_gettid)));
            // Set just before the call, so true means the thread is about to enter wait() or is
            // past that point, not that it is already blocked.
            state->entered.store(true);
            target->wait();
            // The time is written before the flag, and both under the mutex. That way
            // join_within() cannot miss the notification between testing the flag and going to
            // sleep, and whoever sees the flag also finds a valid time.
            std::lock_guard<std::mutex> lock(state->mutex);
            state->returned_at = Clock::now();
            state->returned.store(true);
            state->changed.notify_all();
        });
        // Kept apart because waiter.get_id() no longer names the thread once it has been joined or
        // detached, while the checks compare callback threads against it.
        waiter_id = waiter.get_id();
    }

    // Joins the waiting thread if wait() returns within limit_ms; false (and the thread left
    // behind) when it does not.
    bool join_within(qint64 limit_ms) {
        // The predicate is tested before sleeping, so a wait() that returned earlier is joined
        // without delay. Call this just once per launch: afterwards the thread is no longer
        // joinable.
        std::unique_lock<std::mutex> lock(state_->mutex);
        const bool ended = state_->changed.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                                    [this] { return state_->returned.load(); });
        lock.unlock();
        if (!ended) {
            // Destroying a joinable std::thread terminates the program, so the thread has to be
            // detached. Afterwards listener is null, and a caller that gets false must not use it
            // again.
            waiter.detach();
            (void)listener.release();  // the stuck thread is still inside it
            return false;
        }
        // Short, because the thread has already passed its last notification and has only to exit.
        waiter.join();
        return true;
    }

    // Milliseconds from now until wait() returned on its thread, after stop() or destruction;
    // infinite when it had not returned within the join limit, so that any bound fails.
    double join_after(const std::function<void()> &ending) {
        // Taken before the ending action, so the time that stop() itself needs counts towards the
        // result.
        const auto begin = Clock::now();
        ending();
        if (!join_within(tavrix::test::scaled_ms(kJoinLimitMs)))
            return std::numeric_limits<double>::infinity();
        // Uses the time noted by the waiting thread, so the delay in waking this thread and
        // joining the other is not measured.
        return ms_between(begin, returned_at());
    }

    bool entered() const { return state_->entered.load(); }
    bool returned() const { return state_->returned.load(); }
    Clock::time_point returned_at() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->returned_at;
    }

    // In milliseconds before scaling; each use passes it through scaled_ms(). It is far above the
    // bounds the cases check, so reaching it means a blocked wait(), not a slow one.
    static constexpr qint64 kJoinLimitMs = 5000;
    // Public so that cases can stop or reset the listener themselves. It becomes null after a
    // reset and after a join that ran out of time.
    std::unique_ptr<KeyboardListener> listener;
    std::thread waiter;
    std::thread::id waiter_id;
    // 0 until the thread has started.
    std::atomic<long> waiter_tid{0};

private:
    // What the waiting thread and this object share. It is owned by both, so whichever ends last
    // frees it.
    struct State {
        std::atomic<bool> entered{false};
        std::atomic<bool> returned{false};
        mutable std::mutex mutex;
        std::condition_variable changed;
        Clock::time_point returned_at;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Turns a record into one line for failure messages. A press of q on a key with code 24 reads
// "press char U+0071 code 24", and events are separated by semicolons.
QString describe(const std::vector<Reported> &events) {
    QStringList parts;
    for (const Reported &e : events) {
        QString what;
        switch (e.key.special) {
        case Special::LeftShift: what = "LeftShift"; break;
        case Special::RightShift: what = "RightShift"; break;
        case Special::Other: what = "Other"; break;
        case Special::None: what = QString("char U+%1").arg(unsigned(e.key.character), 4, 16, QChar('0')); break;
        }
        parts << QString("%1 %2 code %3").arg(e.press ? "press" : "release", what).arg(e.key.code);
    }
    return parts.join("; ");
}

// QVERIFY in a helper only leaves the helper; the case has to stop too.
#define CHECK_SEQUENCE(...)                                                                        \
    do {                                                                                           \
        checkSequence(__VA_ARGS__);                                                                \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)

// An event a case wants to see. The lists fill it by position, as in {true, Special::Other, 0,
// code}, so changing the order of the fields would change their meaning.
struct Expected {
    bool press;
    Special special;
    char32_t character;  // checked for character keys only
    unsigned code;
};

} // namespace

// Qt Test runs the slots in the order of their declaration, so initTestCase() prepares the shared
// injector and line edit and the case that changes the keymap can be kept last. Each case makes
// its own listeners, since a stopped one refuses to start again.
class X11ListenerTest : public QObject {
    Q_OBJECT

private:
    KeyInjector inject_;
    QLineEdit *edit_ = nullptr;
    // Looked up once in initTestCase(). A keycode names a physical key, so these values stay
    // usable when another layout group is active.
    unsigned kc_q_ = 0, kc_a_ = 0, kc_shift_l_ = 0, kc_shift_r_ = 0;
    unsigned kc_end_ = 0;  // tapped after a sequence: F12, which types nothing

    // The server only copies events once the recording connection's enable has reached it;
    // a key that types nothing is tapped until the listener reports it.
    bool waitUntilRecording(Recorder &recorder) {
        // Up to 60 taps with 50 ms of waiting each, so it gives up after about 3 seconds. Waiting
        // for the release and not the press means both halves of the tap are in the record before
        // it is cleared.
        for (int attempt = 0; attempt < 60; ++attempt) {
            inject_.tap(kc_shift_r_);
            if (QTest::qWaitFor([&] { return recorder.count(false, kc_shift_r_) > 0; }, 50)) {
                recorder.clear();
                return true;
            }
        }
        return false;
    }

    // Brings a case to its common starting point: the server is copying events to the listener,
    // and both the record and the line edit are empty. Cases can therefore compare sizes and text
    // from zero.
    bool startAndSync(Running &running, Recorder &recorder, KeyCallback on_press = nullptr) {
        QString error;
        if (!running.start(&recorder, &error, std::move(on_press))) {
            qWarning("start failed: %s", qPrintable(error));
            return false;
        }
        if (!waitUntilRecording(recorder)) {
            qWarning("the listener never reported the probe key");
            return false;
        }
        // Drops the text typed by the previous case, as the line edit is shared by all of them.
        edit_->clear();
        return true;
    }

    void checkSequence(const Recorder &recorder, const std::vector<Expected> &expected, std::thread::id thread) {
        QTRY_VERIFY2_WITH_TIMEOUT(recorder.size() >= expected.size(), qPrintable(describe(recorder.events())), 3000);
        // The server hands the recording its events in order: once a key tapped after the
        // sequence has been reported, whatever the sequence would have added is in the record,
        // and the tap itself ends it.
        inject_.tap(kc_end_);
        // Waits for the release because it is the last event of the tap; after it the record can
        // be compared as a whole.
        QTRY_VERIFY2_WITH_TIMEOUT(recorder.count(false, kc_end_) > 0, qPrintable(describe(recorder.events())), 3000);
        auto events = recorder.events();
        // The two extra events are the press and release of the end key. For four expected events
        // the record must hold six, so a key reported twice makes it longer and fails here.
        QVERIFY2(events.size() == expected.size() + 2, qPrintable(describe(events)));
        QVERIFY2(events[expected.size()].press && events[expected.size()].key.code == kc_end_ &&
                     !events.back().press && events.back().key.code == kc_end_,
                 qPrintable(describe(events)));
        // Cuts off the end key's pair, leaving just the events to compare.
        events.resize(expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const QString context = QString("event %1 of: %2").arg(i).arg(describe(events));
            QVERIFY2(events[i].press == expected[i].press, qPrintable(context));
            QVERIFY2(events[i].key.special == expected[i].special, qPrintable(context));
            QVERIFY2(events[i].key.code == expected[i].code, qPrintable(context));
            if (expected[i].special == Special::None)
                QVERIFY2(events[i].key.character == expected[i].character, qPrintable(context));
            QVERIFY2(events[i].thread == thread, "a callback ran on another thread than wait()");
        }
    }

private Q_SLOTS:
    void initTestCase() {
        // The flag is a static initialised before main() runs, and therefore before QTEST_MAIN
        // creates the application that opens Qt's display.
        QVERIFY(x11_threads_prepared);
        QString why;
        QVERIFY2(inject_.open(&why), qPrintable(why));
        inject_.autorepeat_on();
        kc_q_ = inject_.keycode(XK_q);
        kc_a_ = inject_.keycode(XK_a);
        kc_shift_l_ = inject_.keycode(XK_Shift_L);
        kc_shift_r_ = inject_.keycode(XK_Shift_R);
        kc_end_ = inject_.keycode(XK_F12);
        // A zero keycode means the keymap lacks the key; going on would inject a key that does not
        // exist.
        QVERIFY(kc_q_ && kc_a_ && kc_shift_l_ && kc_shift_r_ && kc_end_);
        // Left and right Shift are told apart by their keys, so the cases need two different
        // keycodes.
        QVERIFY(kc_shift_l_ != kc_shift_r_);

        edit_ = new QLineEdit;
        edit_->resize(400, 40);
        edit_->show();
        edit_->activateWindow();
        edit_->setFocus();
        // XTEST keys go to whichever window has the focus, so nothing may be typed until the line
        // edit's window is active.
        QVERIFY(QTest::qWaitForWindowActive(edit_));
    }

    // Deleted here, while the application still exists; a widget must not outlive it.
    void cleanupTestCase() { delete edit_; }

    void cleanup() {
        // A failed case must not leave keys down for the next one.
        for (unsigned code : {kc_q_, kc_a_, kc_shift_l_, kc_shift_r_})
            inject_.key(code, false);
    }

    void librariesAreLoadable() {
        std::string why = "untouched";
        QVERIFY2(keyboard_listener_loadable(&why), why.c_str());
        // Compared word for word, so a change to the package name or the install command has to be
        // made here too.
        QCOMPARE(std::string(KEYBOARD_LISTENER_PACKAGE), std::string("libxtst6"));
        QCOMPARE(std::string(KEYBOARD_LISTENER_INSTALL), std::string("sudo apt install libxtst6"));
    }

    void missingLibraryOrSymbol_data() {
        QTest::addColumn<QString>("x11");
        QTest::addColumn<QString>("xtst");
        QTest::addColumn<bool>("loads");
        QTest::addColumn<QString>("reasonMentions");
        QTest::newRow("both present") << "libX11.so.6" << "libXtst.so.6" << true << "";
        QTest::newRow("no libXtst") << "libX11.so.6" << "libXtst-absent.so.6" << false << "libXtst-absent.so.6";
        QTest::newRow("no libX11") << "libX11-absent.so.6" << "libXtst.so.6" << false << "libX11-absent.so.6";
        // libX11 standing in for libXtst lacks every XRecord function.
        QTest::newRow("symbol missing") << "libX11.so.6" << "libX11.so.6" << false << "XRecordQueryVersion";
    }
    void missingLibraryOrSymbol() {
        QFETCH(QString, x11);
        QFETCH(QString, xtst);
        QFETCH(bool, loads);
        QFETCH(QString, reasonMentions);
        std::string why;
        // The library names are parameters, so a missing library is imitated by a name that does
        // not exist. The temporary byte arrays live until the end of the full expression, which
        // keeps the pointers valid during the call.
        const bool ok = x11_detail::probe_libraries(x11.toUtf8().constData(), xtst.toUtf8().constData(), &why);
        QCOMPARE(ok, loads);
        // The row that loads has no reason to check. In the others the message must name the very
        // library or function that was not found.
        if (!loads)
            QVERIFY2(QString::fromStdString(why).contains(reasonMentions), why.c_str());
    }

    void keysymToUnicode_data() {
        QTest::addColumn<qulonglong>("keysym");
        QTest::addColumn<uint>("character");
        // Latin-1 keysyms have the same number as their character, up to 0xFF for y diaeresis.
        QTest::newRow("latin q") << qulonglong(XK_q) << uint('q');
        QTest::newRow("latin Q") << qulonglong(XK_Q) << uint('Q');
        QTest::newRow("space") << qulonglong(XK_space) << uint(' ');
        QTest::newRow("e acute") << qulonglong(XK_eacute) << 0xE9u;
        QTest::newRow("y diaeresis") << qulonglong(XK_ydiaeresis) << 0xFFu;
        // Keysyms of this form are 0x1000000 plus the code point, so 0x100263A gives U+263A.
        QTest::newRow("unicode keysym") << qulonglong(0x100263A) << 0x263Au;
        QTest::newRow("unicode CJK keysym") << qulonglong(0x1004E2D) << 0x4E2Du;
        // Subtracting the offset leaves U+0008, a control character, which has to come out as 0,
        // the value for "no character".
        QTest::newRow("unicode control") << qulonglong(0x1000008) << 0u;
        // The older Cyrillic keysyms follow the KOI8 order and not Unicode's, so no single offset
        // converts them: yu is 0x6C0 for U+044E, but short i is 0x6CA for U+0439.
        QTest::newRow("cyrillic short i") << qulonglong(XK_Cyrillic_shorti) << 0x0439u;
        QTest::newRow("cyrillic SHORT I") << qulonglong(XK_Cyrillic_SHORTI) << 0x0419u;
        QTest::newRow("cyrillic yu") << qulonglong(XK_Cyrillic_yu) << 0x044Eu;
        QTest::newRow("cyrillic HARDSIGN") << qulonglong(XK_Cyrillic_HARDSIGN) << 0x042Au;
        QTest::newRow("ukrainian ghe upturn") << qulonglong(XK_Ukrainian_ghe_with_upturn) << 0x0491u;
        // The Greek keysyms skip a number here: SIGMA is 0x7D2 and TAU is 0x7D4, while their code
        // points U+03A3 and U+03A4 are neighbours.
        QTest::newRow("greek SIGMA") << qulonglong(XK_Greek_SIGMA) << 0x03A3u;
        QTest::newRow("greek TAU") << qulonglong(XK_Greek_TAU) << 0x03A4u;
        QTest::newRow("greek final sigma") << qulonglong(XK_Greek_finalsmallsigma) << 0x03C2u;
        QTest::newRow("greek omega") << qulonglong(XK_Greek_omega) << 0x03C9u;
        // Keypad keys have keysyms of their own but are expected to give the same characters as
        // the main keys.
        QTest::newRow("keypad 7") << qulonglong(XK_KP_7) << uint('7');
        QTest::newRow("keypad plus") << qulonglong(XK_KP_Add) << uint('+');
        QTest::newRow("euro") << qulonglong(XK_EuroSign) << 0x20ACu;
        // Keys that act instead of typing a visible character yield 0, Return included.
        QTest::newRow("return") << qulonglong(XK_Return) << 0u;
        QTest::newRow("F1") << qulonglong(XK_F1) << 0u;
        QTest::newRow("no symbol") << qulonglong(0) << 0u;
    }
    void keysymToUnicode() {
        QFETCH(qulonglong, keysym);
        QFETCH(uint, character);
        QCOMPARE(uint(x11_detail::keysym_to_unicode(keysym)), character);
    }

    void unavailableWithoutDisplay_data() {
        QTest::addColumn<bool>("set");
        QTest::addColumn<QByteArray>("display");
        QTest::addColumn<QString>("reasonMentions");
        QTest::newRow("unset") << false << QByteArray() << "DISPLAY";
        QTest::newRow("empty") << true << QByteArray("") << "DISPLAY";
        QTest::newRow("no such display") << true << QByteArray(":4242") << ":4242";
    }
    void unavailableWithoutDisplay() {
        QFETCH(bool, set);
        QFETCH(QByteArray, display);
        QFETCH(QString, reasonMentions);
        // This is the socket a server for display :4242 would listen on. If it existed, the last
        // row might reach a real display.
        QVERIFY(!QFile::exists("/tmp/.X11-unix/X4242"));
        const QByteArray saved = qgetenv("DISPLAY");
        if (set)
            qputenv("DISPLAY", display);
        else
            qunsetenv("DISPLAY");
        // Created after DISPLAY has been changed, so neither the constructor nor the calls below
        // can see the real value.
        auto listener = make_x11_record_listener();
        std::string why, error;
        const auto begin = Clock::now();
        const bool available = listener->available(&why);
        const bool started = listener->start([](const KeyIdentity &) {}, [](const KeyIdentity &) {}, &error);
        const double took = ms_between(begin, Clock::now());
        // Restored before the first check, because a failing QVERIFY leaves the function at once
        // and later cases would be left without a display.
        qputenv("DISPLAY", saved);
        QVERIFY(!available);
        QVERIFY(!started);
        QVERIFY2(QString::fromStdString(why).contains(reasonMentions), why.c_str());
        QVERIFY2(QString::fromStdString(error).contains(reasonMentions), error.c_str());
        // Covers available() and start() together: a display that cannot be reached must be
        // reported quickly and not after a long connection attempt.
        QVERIFY2(took < tavrix::test::scaled_ms(2000), qPrintable(QString("took %1 ms").arg(took)));
        // Back on the real display the same process finds it available again.
        QVERIFY2(make_x11_record_listener()->available(&why), why.c_str());
    }

    // Keys typed in a row, each reported once, in order, on the thread of wait(), while the
    // focused window still gets them. typed: "+k" press, "-k" release, "k" tap, k a keysym name.
    // reported: "+k=X" a press of k reported as X (LeftShift, RightShift, Other, or the character).
    void typedKeysAreReported_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("reported");
        QTest::addColumn<bool>("throwing");  // the press callback throws once it has recorded
        QTest::addColumn<QString>("text");   // what the focused window got
        // q is pressed and released while Shift is down, so both of its events are expected as Q.
        QTest::newRow("left shift then letter")
            << "+Shift_L +q -q -Shift_L" << "+Shift_L=LeftShift +q=Q -q=Q -Shift_L=LeftShift" << false << "Q";
        QTest::newRow("right shift then letter")
            << "+Shift_R +q -q -Shift_R" << "+Shift_R=RightShift +q=Q -q=Q -Shift_R=RightShift" << false << "Q";
        QTest::newRow("letter then shift")
            << "+q +Shift_L -Shift_L -q" << "+q=q +Shift_L=LeftShift -Shift_L=LeftShift -q=q" << false << "q";
        // The second tap of Caps_Lock turns the lock off again, so the following rows type lower
        // case. The letter is Q through the lock alone, with no Shift event in between.
        QTest::newRow("Caps Lock letter is not Shift")
            << "Caps_Lock q Caps_Lock"
            << "+Caps_Lock=Other -Caps_Lock=Other +q=Q -q=Q +Caps_Lock=Other -Caps_Lock=Other" << false << "Q";
        // The press callback throws for q, yet the release of q and both events of a must still
        // arrive, which shows that the exception did not end wait().
        QTest::newRow("throwing callback is contained") << "q a" << "+q=q -q=q +a=a -a=a" << true << "qa";
    }
    void typedKeysAreReported() {
        QFETCH(QString, typed);
        QFETCH(QString, reported);
        QFETCH(bool, throwing);
        QFETCH(QString, text);
        const std::map<QString, qulonglong> keysyms{{"q", XK_q}, {"a", XK_a}, {"Shift_L", XK_Shift_L},
                                                    {"Shift_R", XK_Shift_R}, {"Caps_Lock", XK_Caps_Lock}};
        // An unknown name and a key missing from the keymap both give 0, so one check after each
        // call covers both.
        auto code_of = [&](const QString &name) {
            const auto it = keysyms.find(name);
            return it == keysyms.end() ? 0u : inject_.keycode(it->second);
        };
        std::vector<Expected> expected;
        for (const QString &item : reported.split(' ')) {
            // For "+Shift_L=LeftShift" the sign is cut off and the part before '=' gives
            // "Shift_L"; the part after it, "LeftShift", is what the listener should report.
            const QString key = item.mid(1).section('=', 0, 0);
            const QString as = item.section('=', 1);
            const unsigned code = code_of(key);
            QVERIFY2(code, qPrintable("no keycode for " + key));
            // Starts as a character key with character 0. If the text after '=' is none of the
            // three special names, its first code point becomes the character, so "q" gives
            // U+0071.
            Expected e{item.startsWith('+'), Special::None, 0, code};
            if (as == "LeftShift")
                e.special = Special::LeftShift;
            else if (as == "RightShift")
                e.special = Special::RightShift;
            else if (as == "Other")
                e.special = Special::Other;
            else
                e.character = as.toUcs4().value(0);
            expected.push_back(e);
        }
        Recorder recorder;
        Running running;
        // Left empty unless the row throws; Running::start() then supplies the plain recording
        // callback.
        KeyCallback on_press;
        if (throwing)
            on_press = [&recorder](const KeyIdentity &key) {
                // Recorded before throwing, so the press is in the record. The probe key in
                // startAndSync() passes through this callback as well and throws too.
                recorder.add(true, key);
                throw std::runtime_error("callback failure");
            };
        QVERIFY(startAndSync(running, recorder, on_press));
        for (const QString &item : typed.split(' ')) {
            // An item without a sign is a tap: "q" injects a press and a release, while "+q"
            // injects the press alone.
            const bool press = item.startsWith('+'), release = item.startsWith('-');
            const unsigned code = code_of(press || release ? item.mid(1) : item);
            QVERIFY2(code, qPrintable("no keycode for " + item));
            if (press || release)
                inject_.key(code, press);
            else
                inject_.tap(code);
        }
        CHECK_SEQUENCE(recorder, expected, running.waiter_id);
        // The line edit gets its keys over Qt's own connection and may lag behind the listener, so
        // the text is polled for.
        QTRY_COMPARE(edit_->text(), text);
    }

    void heldKeyReportedOnce() {
        Recorder recorder;
        Running running;
        QVERIFY(startAndSync(running, recorder));
        inject_.key(kc_q_, true);
        // Waits with the event loop running, so the line edit receives the repeated characters
        // while the key is held.
        QTest::qWait(1000);
        inject_.key(kc_q_, false);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(false, kc_q_), size_t(1), 3000);
        // The focused window saw the server's auto-repeat, so repeats really happened.
        QTRY_VERIFY2(edit_->text().size() > 3, qPrintable(edit_->text()));
        // Builds a string of q of the same length and compares, so any other character in the text
        // fails.
        QVERIFY(edit_->text() == QString(edit_->text().size(), QChar('q')));
        QCOMPARE(recorder.count(true, kc_q_), size_t(1));
        // One press and one release in all, however many repeats the focused window received.
        QCOMPARE(recorder.size(), size_t(2));
        qInfo("held 1 s: the focused window got %d characters, the listener one press",
              int(edit_->text().size()));
    }

    void modifiersAreOther_data() {
        QTest::addColumn<qulonglong>("keysym");
        QTest::addColumn<int>("taps");  // lock keys are tapped twice to leave them as found
        QTest::newRow("Caps_Lock") << qulonglong(XK_Caps_Lock) << 2;
        QTest::newRow("Control_L") << qulonglong(XK_Control_L) << 1;
        QTest::newRow("Control_R") << qulonglong(XK_Control_R) << 1;
        QTest::newRow("Alt_L") << qulonglong(XK_Alt_L) << 1;
        QTest::newRow("Super_L") << qulonglong(XK_Super_L) << 1;
        QTest::newRow("ISO_Level3_Shift") << qulonglong(XK_ISO_Level3_Shift) << 1;
        QTest::newRow("Num_Lock") << qulonglong(XK_Num_Lock) << 2;
    }
    void modifiersAreOther() {
        QFETCH(qulonglong, keysym);
        QFETCH(int, taps);
        const unsigned code = inject_.keycode(keysym);
        if (!code)
            QSKIP("this keymap has no such key");
        Recorder recorder;
        Running running;
        QVERIFY(startAndSync(running, recorder));
        std::vector<Expected> expected;
        for (int i = 0; i < taps; ++i) {
            inject_.tap(code);
            // The character is 0 as a filler, since it is not compared for special keys. Two taps
            // of a lock key give four expected events.
            expected.push_back({true, Special::Other, 0, code});
            expected.push_back({false, Special::Other, 0, code});
        }
        CHECK_SEQUENCE(recorder, expected, running.waiter_id);
        // None of these keys may put text into the focused window.
        QCOMPARE(edit_->text(), QString());
    }

    void stopEndsWaitPromptly_data() {
        QTest::addColumn<bool>("recording");
        QTest::addColumn<int>("rounds");
        // stop() lands anywhere from before wait() has begun, through the moment its enable
        // request is on the wire, to after the first key was reported.
        QTest::newRow("racing the start of wait()") << false << 300;
        QTest::newRow("while recording") << true << 10;
    }
    void stopEndsWaitPromptly() {
        QFETCH(bool, recording);
        QFETCH(int, rounds);
        std::vector<double> took;
        for (int round = 0; round < rounds; ++round) {
            // Recorder and listener are new in each round, because a stop is final for its
            // listener.
            Recorder recorder;
            Running running;
            if (recording) {
                QVERIFY(startAndSync(running, recorder));
                QTest::qWait(100);
            } else {
                QString error;
                QVERIFY2(running.start(&recorder, &error), qPrintable(error));
                // Spreads the stop over 0 to 1450 microseconds in steps of 50. Round 31, for
                // example, sleeps 50 microseconds, and 300 rounds go through all 30 delays ten
                // times.
                std::this_thread::sleep_for(std::chrono::microseconds((round % 30) * 50));
            }
            took.push_back(running.join_after([&] { running.listener->stop(); }));
            // Must come before the second stop(): if the join ran out of time, listener is null,
            // and the infinite result leaves the case here.
            QVERIFY2(took.back() < tavrix::test::scaled_ms(200), qPrintable(QString("round %1: wait() returned %2 ms after stop()")
                                                       .arg(round)
                                                       .arg(took.back())));
            running.listener->stop();  // a second stop is harmless
        }
        // Sorted so that the middle element serves as the median and the last one as the maximum;
        // of 10 values the one at index 5 is taken.
        std::sort(took.begin(), took.end());
        qInfo("wait() returned after stop() in: median %.2f ms, max %.2f ms over %d rounds",
              took[took.size() / 2], took.back(), rounds);
    }

    // Idle, the waiting thread sleeps until a key or stop(): it is not woken at all while nothing
    // happens, and stop() still ends the wait at once.
    void idleWaitNeverWakes() {
        Recorder recorder;
        Running running;
        QVERIFY(startAndSync(running, recorder));
        // The thread stores its id before it calls wait(), and the probe key was reported from
        // inside wait(), so the id is set by now.
        const long tid = running.waiter_tid.load();
        QVERIFY(tid > 0);
        // Sums the kernel's counts of voluntary and involuntary context switches for that one
        // thread. A thread that stays asleep adds to neither. The result is -1 if the status file
        // cannot be opened, for instance because the thread has ended.
        const auto switches = [tid] {
            QFile status(QString("/proc/self/task/%1/status").arg(tid));
            if (!status.open(QIODevice::ReadOnly))
                return -1LL;
            long long total = 0;
            for (const QByteArray &line : status.readAll().split('\n')) {
                if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                    total += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
            }
            return total;
        };
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the probe key's release settles
        const long long before = switches();
        QVERIFY(before >= 0);
        // No key is injected during this time, so a wait that polled with a timeout shorter than
        // 3.5 s would show up as a higher count.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        const long long after = switches();
        QVERIFY2(after == before, qPrintable(QString("the idle listener thread woke %1 times in 3.5 s").arg(after - before)));
        const double took = running.join_after([&] { running.listener->stop(); });
        QVERIFY2(took < tavrix::test::scaled_ms(200), qPrintable(QString("wait() returned %1 ms after stop()").arg(took)));
    }

    void stopFromCallback() {
        // Null while startAndSync() taps its probe key, so the callback cannot stop the listener
        // before the case has begun. It is atomic because the test thread stores it while the
        // callback thread reads it.
        std::atomic<KeyboardListener *> self{nullptr};
        Recorder recorder;
        Running running;
        QVERIFY(startAndSync(running, recorder, [&recorder, &self](const KeyIdentity &key) {
            recorder.add(true, key);
            if (KeyboardListener *listener = self.load(); listener && key.is_character())
                listener->stop();
        }));
        self.store(running.listener.get());
        inject_.tap(kc_q_);
        // Here stop() is called on the very thread that runs wait(), so it must not block until
        // wait() has returned. The limit turns such a deadlock into a failure.
        QTRY_VERIFY_WITH_TIMEOUT(running.returned(), tavrix::test::scaled_ms(2000));
        const auto events = recorder.events();
        QVERIFY(!events.empty());
        // The last event is the press of q, recorded just before the callback called stop(), so
        // this is the time from the stop to the return of wait().
        const double took = ms_between(events.back().at, running.returned_at());
        QVERIFY2(took < tavrix::test::scaled_ms(200), qPrintable(QString("%1 ms").arg(took)));
        // Nothing is reported after stop(), not even the release of the key that stopped it.
        QCOMPARE(recorder.count(false, kc_q_), size_t(0));
    }

    void stopBeforeStart() {
        auto listener = make_x11_record_listener();
        listener->stop();
        listener->stop();
        std::string error;
        // A stop before the start is remembered: start() must refuse and give a reason instead of
        // beginning to record.
        QVERIFY(!listener->start([](const KeyIdentity &) {}, [](const KeyIdentity &) {}, &error));
        QVERIFY(!error.empty());
        const auto begin = Clock::now();
        // Called on the test thread, so it has to return at once although nothing was started; if
        // it blocked, the case would hang.
        listener->wait();
        QVERIFY(ms_between(begin, Clock::now()) < tavrix::test::scaled_ms(50));
    }

    // The stop falls between start() and wait(), when no thread is waiting for it yet. It must be
    // remembered, so that both later calls of wait() return immediately.
    void stopAfterStartBeforeWait() {
        auto listener = make_x11_record_listener();
        std::string error;
        QVERIFY2(listener->start([](const KeyIdentity &) {}, [](const KeyIdentity &) {}, &error), error.c_str());
        listener->stop();
        listener->stop();
        const auto begin = Clock::now();
        listener->wait();
        listener->wait();
        QVERIFY(ms_between(begin, Clock::now()) < tavrix::test::scaled_ms(50));
    }

    // wait() depends on stop() and not on a successful start(): without one it still blocks, and a
    // stop from another thread ends it.
    void waitWithoutStartBlocksUntilStop() {
        Running running;
        running.listener = make_x11_record_listener();
        running.launch();
        QTest::qWait(150);
        QVERIFY(!running.returned());
        const double took = running.join_after([&] { running.listener->stop(); });
        QVERIFY2(took < tavrix::test::scaled_ms(200), qPrintable(QString("%1 ms").arg(took)));
    }

    void destroyWhileWaiting() {
        Recorder recorder;
        Running running;
        QVERIFY(startAndSync(running, recorder));
        QVERIFY(running.entered());
        const auto begin = Clock::now();
        // Destroys the listener while the other thread is inside its wait(), so the destructor has
        // to end that wait itself. Listener is null afterwards, so ~Running() will not call stop()
        // on it.
        running.listener.reset();
        const double destroyed = ms_between(begin, Clock::now());
        QVERIFY2(running.join_within(tavrix::test::scaled_ms(Running::kJoinLimitMs)),
                 "wait() still blocked after its listener was destroyed");
        // Counted from the same moment as the destruction, so the two times can be compared
        // directly.
        const double returned = ms_between(begin, running.returned_at());
        QVERIFY2(destroyed < tavrix::test::scaled_ms(200), qPrintable(QString("destruction took %1 ms").arg(destroyed)));
        QVERIFY2(returned < tavrix::test::scaled_ms(200), qPrintable(QString("wait() returned after %1 ms").arg(returned)));
    }

    void destroyWithoutWait() {
        const auto begin = Clock::now();
        {
            // The inner block ends the listener's life before the time is taken, so the
            // measurement includes the destructor of a listener that was started but not waited
            // on.
            auto listener = make_x11_record_listener();
            std::string error;
            QVERIFY2(listener->start([](const KeyIdentity &) {}, [](const KeyIdentity &) {}, &error), error.c_str());
        }
        QVERIFY(ms_between(begin, Clock::now()) < tavrix::test::scaled_ms(500));
    }

    void latency() {
        Recorder recorder;
        Running running;
        QVERIFY(startAndSync(running, recorder));
        std::vector<double> samples;
        const int taps = 40;
        for (int i = 0; i < taps; ++i) {
            // Each round ends after the release was reported, so round i starts with 2 * i events,
            // and the entry at this index will be the new press.
            const size_t before = recorder.size();
            const auto injected = Clock::now();
            inject_.key(kc_a_, true);
            QVERIFY(QTest::qWaitFor([&] { return recorder.size() > before; }, 1000));
            // Uses the time noted in the callback. The time at which qWaitFor() notices the event
            // would add its polling interval to the sample.
            samples.push_back(ms_between(injected, recorder.events()[before].at));
            inject_.key(kc_a_, false);
            QVERIFY(QTest::qWaitFor([&] { return recorder.size() > before + 1; }, 1000));
        }
        std::sort(samples.begin(), samples.end());
        // With 40 sorted samples the median is the one at index 20, the 95th percentile is at 40 *
        // 95 / 100 = 38, and the maximum is at 39.
        qInfo("injection to press callback over %d keys: median %.2f ms, 95th %.2f ms, max %.2f ms", taps,
              samples[samples.size() / 2], samples[samples.size() * 95 / 100], samples.back());
        QVERIFY2(samples.back() < tavrix::test::scaled_ms(500), "a key took more than half a second to be reported");
        QCOMPARE(recorder.count(true, kc_a_), size_t(taps));
        QTRY_COMPARE(edit_->text(), QString(taps, QChar('a')));
    }

    // Last: it changes the server's keymap (and puts it back).
    void secondLayoutGroup() {
        const QString setxkbmap = QStandardPaths::findExecutable("setxkbmap");
        if (setxkbmap.isEmpty())
            TAVRIX_REQUIRE_PART("setxkbmap (x11-xkb-utils) is not installed");
        // The layout is added while the listener runs: it has to notice the new keymap.
        Recorder recorder;
        Running running;
        QVERIFY(startAndSync(running, recorder));
        QCOMPARE(QProcess::execute(setxkbmap, {"-layout", "us,ru"}), 0);
        // Restores the keyboard from a destructor because the checks below leave the function by
        // returning. The first group is selected before the layouts are replaced, so later typing
        // is not left in the second one.
        struct Restore {
            KeyInjector &inject;
            QString tool;
            ~Restore() {
                inject.lock_group(0);
                QProcess::execute(tool, {"-layout", "us"});
            }
        } restore{inject_, setxkbmap};

        // The group is read when the listener handles an event, so each switch waits until the
        // keys typed before it have been reported, as a person's layout switch would.
        inject_.lock_group(1);
        inject_.tap(kc_q_);
        inject_.key(kc_shift_l_, true);
        inject_.tap(kc_q_);
        inject_.key(kc_shift_l_, false);
        // Six events: two for the first q, one for the Shift press, two for the second q and one
        // for the Shift release. Switching the group earlier could make a late one of them read as
        // Latin.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.size(), size_t(6), 3000);
        inject_.lock_group(0);
        inject_.tap(kc_q_);
        // The same physical key is expected as U+0439, with Shift as U+0419, and as q once the
        // first group is active again.
        CHECK_SEQUENCE(recorder,
                      {{true, Special::None, U'\u0439', kc_q_}, {false, Special::None, U'\u0439', kc_q_},
                       {true, Special::LeftShift, 0, kc_shift_l_}, {true, Special::None, U'\u0419', kc_q_},
                       {false, Special::None, U'\u0419', kc_q_}, {false, Special::LeftShift, 0, kc_shift_l_},
                       {true, Special::None, U'q', kc_q_}, {false, Special::None, U'q', kc_q_}},
                      running.waiter_id);
        QTRY_COMPARE(edit_->text(), QString::fromUtf8("йЙq"));
    }
};

// Generates a main() that creates the application and runs the slots. The moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(X11ListenerTest)
#include "test_x11_listener.moc"
