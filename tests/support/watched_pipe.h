#pragma once
// A named pipe nobody writes to: a reader would block on it for ever. A writer thread waits for a
// reader; the test itself lets it go at the end, so an open by the code under test is told apart.

#include <QByteArray>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tavrix::test {

class WatchedPipe {
public:
    explicit WatchedPipe(const QString &path) : path_(path.toLocal8Bit())
    {
        ok_ = ::mkfifo(path_.constData(), 0600) == 0;
        if (!ok_)
            return;
        writer_ = std::thread([this] {
            const int fd = ::open(path_.constData(), O_WRONLY);
            if (!releasing_)
                opened_by_other_ = true;
            if (fd >= 0)
                ::close(fd);
        });
    }
    ~WatchedPipe()
    {
        if (!ok_)
            return;
        releasing_ = true;
        const int fd = ::open(path_.constData(), O_RDONLY | O_NONBLOCK);
        writer_.join();
        ::unlink(path_.constData());
        if (fd >= 0)
            ::close(fd);
    }
    WatchedPipe(const WatchedPipe &) = delete;
    WatchedPipe &operator=(const WatchedPipe &) = delete;

    bool ok() const { return ok_; }
    bool opened() const { return opened_by_other_; }
    const QByteArray &path() const { return path_; }

private:
    QByteArray path_;
    bool ok_ = false;
    std::thread writer_;
    std::atomic<bool> releasing_{false};
    std::atomic<bool> opened_by_other_{false};
};

} // namespace tavrix::test
