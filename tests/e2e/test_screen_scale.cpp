// The real client on X servers of different sizes and DPI, with and without the desktop's
// Xft.dpi: the scale it is drawn at, that its main window stays on the screen, and how it ends
// when that window is closed. Each case has its own Xvfb (kept from resetting, so that the
// resource database set by xrdb survives); screenshots land in the build directory.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

#include "x11_driver.h"

using namespace tavrix::test;

namespace {

const QString kMainTitle = QStringLiteral("Tavrix-Linux版本");

// A private X server: Xvfb picks a free display and says which on standard output.
class PrivateX {
public:
    ~PrivateX()
    {
        if (server_.state() != QProcess::NotRunning) {
            server_.terminate();
            if (!server_.waitForFinished(3000))
                server_.kill();
            server_.waitForFinished(3000);
        }
    }

    bool start(const QSize &size, int dpi, QString *error)
    {
        server_.start("Xvfb", {"-displayfd", "1", "-screen", "0",
                               QString("%1x%2x24").arg(size.width()).arg(size.height()), "-dpi",
                               QString::number(dpi), "-nolisten", "tcp", "-noreset"});
        QElapsedTimer timer;
        timer.start();
        QByteArray said;
        while (!said.contains('\n') && timer.elapsed() < 10000 && server_.state() != QProcess::NotRunning) {
            server_.waitForReadyRead(200);
            said += server_.readAllStandardOutput();
        }
        if (!said.contains('\n')) {
            *error = "Xvfb did not start: " + QString::fromUtf8(server_.readAllStandardError());
            return false;
        }
        display_ = ":" + QString::fromLatin1(said.trimmed());
        return true;
    }

    // What the desktop's settings daemon does for a scale setting.
    bool set_xft_dpi(int dpi, QString *error)
    {
        QProcess xrdb;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", display_);
        xrdb.setProcessEnvironment(environment);
        xrdb.start("xrdb", {"-nocpp", "-merge"});
        xrdb.write(QString("Xft.dpi: %1\n").arg(dpi).toUtf8());
        xrdb.closeWriteChannel();
        if (!xrdb.waitForFinished(10000) || xrdb.exitCode() != 0) {
            *error = "xrdb failed: " + xrdb.errorString() + QString::fromUtf8(xrdb.readAllStandardError());
            return false;
        }
        return true;
    }

    const QString &display() const { return display_; }

private:
    QProcess server_;
    QString display_;
};

struct Client {
    QTemporaryDir home;
    QProcess process;

    bool start(const QString &display, const QString &scale_factor, QString *error)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", display);
        environment.remove("WAYLAND_DISPLAY");
        environment.insert("HOME", home.path());
        environment.insert("XDG_DATA_HOME", home.filePath("data"));
        environment.remove("XDG_CONFIG_HOME");
        environment.remove("DBUS_SESSION_BUS_ADDRESS");
        for (const char *name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR",
                                 "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI"})
            environment.remove(name);
        if (!scale_factor.isEmpty())
            environment.insert("QT_SCALE_FACTOR", scale_factor);
        environment.insert("LD_PRELOAD", TAVRIX_EXIT_PROBE);
        environment.insert("TAVRIX_EXIT_PROBE_FILE", home.filePath("exit-probe"));
        // The probe is no sanitizer runtime; in sanitizer builds it must not stop the start.
        environment.insert("ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(home.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(home.filePath("client.log"));
        process.start(TAVRIX_TEST_BIN_DIR "/tavrix", QStringList());
        if (!process.waitForStarted(10000)) {
            *error = process.errorString();
            return false;
        }
        return true;
    }

    QString log() const
    {
        QFile file(home.filePath("client.log"));
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }
    bool destructors_ran() const { return QFile::exists(home.filePath("exit-probe")); }

    ~Client()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

} // namespace

class ScreenScaleTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void drawnAtTheDesktopsScale_data()
    {
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<int>("dpi");
        QTest::addColumn<int>("xft_dpi");  // 0: the desktop sets none
        QTest::addColumn<QString>("scale_factor");
        QTest::addColumn<double>("expected");
        const QSize full_hd(1920, 1080);
        QTest::newRow("96 dpi") << full_hd << 96 << 0 << QString() << 1.0;
        QTest::newRow("120 dpi") << full_hd << 120 << 0 << QString() << 1.0;
        // A 14-inch 1080p laptop: the monitor's DPI is no scale setting.
        QTest::newRow("157 dpi") << full_hd << 157 << 0 << QString() << 1.0;
        // 150 % on a 1080-pixel screen would push the window's lower part off it.
        QTest::newRow("Xft.dpi 144, 1080 high") << full_hd << 96 << 144 << QString() << 1.15;
        QTest::newRow("Xft.dpi 144, 1440 high") << QSize(2560, 1440) << 96 << 144 << QString() << 1.5;
        QTest::newRow("Xft.dpi 120, 157 dpi, 1440 high") << QSize(2560, 1440) << 157 << 120 << QString() << 1.25;
        QTest::newRow("QT_SCALE_FACTOR over Xft.dpi") << QSize(2560, 1440) << 96 << 144 << "1.25" << 1.25;
        QTest::newRow("QT_SCALE_FACTOR too large") << full_hd << 96 << 0 << "3" << 1.15;
        QTest::newRow("never below 1") << QSize(1024, 768) << 96 << 192 << QString() << 1.0;
    }

    void drawnAtTheDesktopsScale()
    {
        QFETCH(QSize, screen);
        QFETCH(int, dpi);
        QFETCH(int, xft_dpi);
        QFETCH(QString, scale_factor);
        QFETCH(double, expected);

        PrivateX x;
        QString error;
        QVERIFY2(x.start(screen, dpi, &error), qPrintable(error));
        if (xft_dpi)
            QVERIFY2(x.set_xft_dpi(xft_dpi, &error), qPrintable(error));
        Client client;
        QVERIFY2(client.start(x.display(), scale_factor, &error), qPrintable(error));

        qputenv("DISPLAY", x.display().toLatin1());
        X11Driver driver;
        QVERIFY2(driver.open(&error), qPrintable(error));
        std::optional<X11Window> window;
        QTRY_VERIFY2_WITH_TIMEOUT(
            (window = driver.find_viewable(kMainTitle, {static_cast<pid_t>(client.process.processId())})),
            qPrintable(client.log()), 60000);
        QTest::qWait(1000);  // painted
        window = driver.describe(window->id);
        QVERIFY(window);

        const QString name = QString(QTest::currentDataTag()).replace(QRegularExpression("[^A-Za-z0-9]+"), "-");
        const QString shot = QDir::current().filePath("screen-scale-" + name + ".png");
        driver.grab(QRect(QPoint(0, 0), driver.screen_size())).save(shot);
        qInfo("%s: window %dx%d at %d,%d on %dx%d; %s", QTest::currentDataTag(), window->geometry.width(),
              window->geometry.height(), window->geometry.x(), window->geometry.y(), screen.width(),
              screen.height(), qPrintable(shot));

        // Qt rounds the device size of a scaled window; one pixel either way.
        QVERIFY2(std::abs(window->geometry.width() - 550 * expected) <= 1.0,
                 qPrintable(QString::number(window->geometry.width())));
        QVERIFY2(std::abs(window->geometry.height() - 900 * expected) <= 1.0,
                 qPrintable(QString::number(window->geometry.height())));
        // On the screen as a whole, where it can be; Qt's rounding may cost a pixel at the edge.
        if (900 * expected <= screen.height())
            QVERIFY2(window->geometry.top() >= 0 && window->geometry.bottom() <= screen.height() &&
                         window->geometry.right() < screen.width(),
                     qPrintable(QString("%1,%2 %3x%4").arg(window->geometry.x()).arg(window->geometry.y())
                                    .arg(window->geometry.width()).arg(window->geometry.height())));

        // Closing ends the process with status 0 the ordinary way, through main's return and the
        // exit-time destructors: every worker has been joined by then.
        QVERIFY2(driver.send_delete_window(window->id, &error), qPrintable(error));
        QVERIFY2(client.process.waitForFinished(20000), qPrintable(client.log()));
        QCOMPARE(client.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.process.exitCode(), 0);
        QVERIFY2(client.destructors_ran(), qPrintable(client.log()));
    }
};

QTEST_GUILESS_MAIN(ScreenScaleTest)
#include "test_screen_scale.moc"
