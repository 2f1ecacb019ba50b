#include "service/token_file.h"

#include <QString>
#include <QTextCodec>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/console.h"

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

std::string folder_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name mkstemp made from ours: the name, a dot and six letters or digits.
bool is_temporary_of(const std::string &entry, const std::string &name)
{
    if (entry.size() != name.size() + 7 || entry.compare(0, name.size(), name) != 0 || entry[name.size()] != '.')
        return false;
    for (size_t i = name.size() + 1; i < entry.size(); ++i) {
        const char c = entry[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// A write cut short (the client killed, the machine off) leaves its temporary file, a copy of a
// token, behind: ours are removed, nobody else's.
void remove_left_temporaries(const std::string &path)
{
    const int folder = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return;
    DIR *listing = ::fdopendir(folder);
    if (!listing) {
        ::close(folder);
        return;
    }
    const std::string name = name_of(path);
    std::vector<std::string> left;
    while (const dirent *entry = ::readdir(listing)) {
        if (is_temporary_of(entry->d_name, name))
            left.push_back(entry->d_name);
    }
    for (const std::string &entry : left) {
        struct stat info {};
        if (::fstatat(folder, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            info.st_uid == ::geteuid())
            ::unlinkat(folder, entry.c_str(), 0);
    }
    ::closedir(listing);
}

// Makes a rename or a new file in the folder survive a crash of the machine.
bool sync_folder(const std::string &path)
{
    const int folder = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    const bool ok = ::fsync(folder) == 0;
    ::close(folder);
    return ok;
}

// Why a token file we found is not one to trust, or empty when it is: it must be a regular file
// of this user that nobody else may write. Anyone who can write the working directory could
// otherwise plant a token of theirs, and the user would work, pay and send page text under
// another account.
std::string distrust(const struct stat &info)
{
    if (!S_ISREG(info.st_mode))
        return "不是普通文件";
    if (info.st_uid != ::geteuid())
        return "属于其他用户 (uid " + std::to_string(info.st_uid) + ")";
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return std::string("组或其他用户可写 (权限 ") + mode + ")";
    }
    return std::string();
}

void say_ignored(const std::string &path, const std::string &why)
{
    platform::print_line("已忽略保存的登录 " + path + ": " + why);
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
    remove_left_temporaries(path);
    std::string loaded;
    // Only a regular file of our own making counts: a symlink is not followed, a named pipe or
    // a device is never waited on or read, and a file far larger than any token is ignored.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP)
            say_ignored(path, "是符号链接");
        else if (errno != ENOENT && errno != ENOTDIR)
            say_ignored(path, std::strerror(errno));
        return loaded;
    }
    struct stat info {};
    std::string why;
    if (::fstat(fd, &info) != 0)
        why = std::strerror(errno);
    else
        why = distrust(info);
    if (!why.empty()) {
        say_ignored(path, why);
        ::close(fd);
    } else if (info.st_size > MAX_TOKEN_FILE_BYTES) {
        ::close(fd);
    } else {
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
    // token file never sees the new token in it. Both the file and the folder reach the disk
    // before the login counts as saved.
    remove_left_temporaries(path);
    std::string temp = path + ".XXXXXX";
    std::vector<char> temp_buf(temp.begin(), temp.end());
    temp_buf.push_back('\0');
    const int temp_fd = ::mkstemp(temp_buf.data());
    if (temp_fd >= 0) {
        temp = temp_buf.data();
        bool ok = ::fchmod(temp_fd, S_IRUSR | S_IWUSR) == 0 && write_all(temp_fd, token) && ::fsync(temp_fd) == 0;
        int err = ok ? 0 : errno;
        if (::close(temp_fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
            ok = false;
            err = errno;
        }
        if (ok) {
            if (!sync_folder(path))
                return errno_failure(path, errno);
            return {};
        }
        ::unlink(temp.c_str());
        return errno_failure(path, err);
    }

    // No temporary file possible (a directory we may not create in, say): rewrite in place,
    // narrowing the permissions while the file is still empty.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return errno_failure(path, errno);
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write_all(fd, token) && ::fsync(fd) == 0;
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok)
        return errno_failure(path, err);
    if (!sync_folder(path))
        return errno_failure(path, errno);
    return {};
}

void clear_token_file(const std::string &path)
{
    ::unlink(path.c_str());
}

} // namespace tavrix
