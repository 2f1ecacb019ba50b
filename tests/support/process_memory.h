#pragma once
// This test program's own memory, as the kernel counts it, for checks that a hostile input does
// not make the client hold what it was sent.

#include <QByteArray>
#include <QFile>

namespace tavrix::test {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
inline long long status_kib(const char *field)
{
    QFile file("/proc/self/status");
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray name = QByteArray(field) + ":";
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

} // namespace tavrix::test
