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

// A bound on how far this program's peak may grow, as the plain build needs it. AddressSanitizer
// does not hand a freed block out again at once (it waits in quarantine), so there a peak holds
// every buffer the code grew on the way rather than the largest: the bound doubles. Still far below
// what holding a hostile message whole would take.
inline long long peak_bound_mib(long long plain_mib)
{
#if defined(__SANITIZE_ADDRESS__)
    return 2 * plain_mib;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return 2 * plain_mib;
#else
    return plain_mib;
#endif
#else
    return plain_mib;
#endif
}

} // namespace tavrix::test
