// Where the automated browser keeps its dedicated profile: below the user's data directory as
// the XDG rules define it, and for a snap-packaged Chromium (which cannot see hidden folders of
// the home directory) below ~/snap. A wrong answer here either loses the user's browser logins at
// every start or writes into a folder the browser cannot open.

#include <QtTest>

#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/cdp/cdp_launcher.h"


namespace {

// Sets or unsets an environment variable for one scope.
class EnvironmentValue {
public:
    EnvironmentValue(const char *name, const std::optional<QByteArray> &value) : name_(name)
    {
        if (qEnvironmentVariableIsSet(name))
            saved_ = qgetenv(name);
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~EnvironmentValue()
    {
        if (saved_)
            qputenv(name_, *saved_);
        else
            qunsetenv(name_);
    }

private:
    const char *name_;
    std::optional<QByteArray> saved_;
};

} // namespace

Q_DECLARE_METATYPE(std::optional<QByteArray>)

class BrowserProfileTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void profile_path_data()
    {
        QTest::addColumn<QString>("executable");   // "wrapper": a script that starts the snap
        QTest::addColumn<std::optional<QByteArray>>("data_home");
        QTest::addColumn<QString>("expected");      // below HOME, or absolute

        const std::optional<QByteArray> unset;
        QTest::newRow("default") << "/usr/bin/chromium" << unset << "~/.local/share/tavrix/browser-profile";
        QTest::newRow("empty XDG_DATA_HOME") << "/usr/bin/chromium" << std::optional<QByteArray>("")
                                             << "~/.local/share/tavrix/browser-profile";
        QTest::newRow("absolute XDG_DATA_HOME") << "/usr/bin/chromium" << std::optional<QByteArray>("/srv/data")
                                                << "/srv/data/tavrix/browser-profile";
        // A relative XDG_DATA_HOME is invalid and ignored: the profile must not move with the
        // working directory the client was started from.
        QTest::newRow("relative XDG_DATA_HOME") << "/usr/bin/chromium" << std::optional<QByteArray>("data")
                                                << "~/.local/share/tavrix/browser-profile";
        QTest::newRow("snap by path") << "/snap/bin/chromium" << std::optional<QByteArray>("/srv/data")
                                      << "~/snap/chromium/common/tavrix-profile";
        QTest::newRow("snap behind a wrapper script") << "wrapper" << unset << "~/snap/chromium/common/tavrix-profile";
    }

    void profile_path()
    {
        QFETCH(QString, executable);
        QFETCH(std::optional<QByteArray>, data_home);
        QFETCH(QString, expected);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        if (executable == "wrapper") {
            // What Debian's and Ubuntu's transitional chromium packages install.
            executable = home.filePath("chromium-browser");
            QFile wrapper(executable);
            QVERIFY(wrapper.open(QIODevice::WriteOnly));
            wrapper.write("#!/bin/sh\nexec /snap/bin/chromium \"$@\"\n");
            wrapper.close();
            QVERIFY(wrapper.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        }
        const EnvironmentValue home_value("HOME", home.path().toUtf8());
        const EnvironmentValue data_value("XDG_DATA_HOME", data_home);
        if (expected.startsWith("~/"))
            expected = home.path() + expected.mid(1);
        QCOMPARE(QString::fromStdString(tavrix::cdp::profile_directory(executable.toStdString())), expected);
    }
};

QTEST_GUILESS_MAIN(BrowserProfileTest)
#include "test_browser_profile.moc"
