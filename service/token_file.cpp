#include "service/token_file.h"

#include <QString>
#include <QTextCodec>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tavrix {

namespace {

Unexpected errno_failure(const std::string &path, int err)
{
    return unexpected(path + ": " + std::strerror(err), err);
}

bool write_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool header_safe(const std::string &text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

std::string load_token_file(const std::string &path)
{
    std::string loaded;
    // Only a regular file of our own making counts: a symlink is not followed, a named pipe or
    // a device is never waited on or read, and a file far larger than any token is ignored.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat info {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MAX_TOKEN_FILE_BYTES)) {
        ::close(fd);
    } else if (fd >= 0) {
        std::string raw;
        char buf[4096];
        bool ok = true;
        for (;;) {
            if (raw.size() > static_cast<size_t>(MAX_TOKEN_FILE_BYTES)) {
                ok = false;
                break;
            }
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ok = false;
                break;
            }
            if (n == 0)
                break;
            raw.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        if (ok) {
            // Content that is not valid UTF-8 cannot be a token we wrote.
            QTextCodec *utf8 = QTextCodec::codecForName("UTF-8");
            QTextCodec::ConverterState state;
            const QString text = utf8->toUnicode(raw.data(), static_cast<int>(raw.size()), &state);
            if (state.invalidChars == 0 && state.remainingChars == 0)
                loaded = text.trimmed().toStdString();
            if (!header_safe(loaded))
                loaded.clear();
        }
    }
    return loaded;
}

Expected<void> save_token_file(const std::string &path, const std::string &token)
{
    // A fresh owner-only file renamed over the old one: whoever could read an older, wider
    // token file never sees the new token in it.
    std::string temp = path + ".XXXXXX";
    std::vector<char> temp_buf(temp.begin(), temp.end());
    temp_buf.push_back('\0');
    const int temp_fd = ::mkstemp(temp_buf.data());
    if (temp_fd >= 0) {
        temp = temp_buf.data();
        bool ok = ::fchmod(temp_fd, S_IRUSR | S_IWUSR) == 0 && write_all(temp_fd, token);
        int err = ok ? 0 : errno;
        if (::close(temp_fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
            ok = false;
            err = errno;
        }
        if (ok)
            return {};
        ::unlink(temp.c_str());
        return errno_failure(path, err);
    }

    // No temporary file possible (a directory we may not create in, say): rewrite in place,
    // narrowing the permissions while the file is still empty.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return errno_failure(path, errno);
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write_all(fd, token);
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok)
        return errno_failure(path, err);
    return {};
}

void clear_token_file(const std::string &path)
{
    ::unlink(path.c_str());
}

} // namespace tavrix
