/*
 * Reads processes out of /proc and builds parent-child trees from them. The base step parses one
 * stat line into an entry; the table scan does that for each numeric directory, and the tree walks
 * match entries by parent id. Nothing is cached, so each call reads /proc afresh.
 */
#include "proc_reader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QStringList>

namespace tavrix::test {

std::optional<ProcessEntry> read_process(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = file.readAll();
    // The command name sits in parentheses and may itself hold blanks and parentheses.
    const int close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // Skips ") " so that the state comes first and the parent second: "7 (a) b) S 1 ..." gives "S"
    // and "1".
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 2 || fields[0].isEmpty())
        return std::nullopt;
    ProcessEntry entry;
    entry.pid = pid;
    entry.state = fields[0].at(0);
    entry.parent = static_cast<pid_t>(fields[1].toInt());
    return entry;
}

std::vector<ProcessEntry> all_processes()
{
    std::vector<ProcessEntry> list;
    const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        bool numeric = false;
        const int pid = name.toInt(&numeric);
        if (!numeric)
            continue;
        // A process that exits between the listing and this read is just left out.
        if (auto entry = read_process(pid))
            list.push_back(*entry);
    }
    return list;
}

std::vector<pid_t> descendants(pid_t root)
{
    // The whole walk uses one snapshot; root itself is not part of the result.
    const std::vector<ProcessEntry> table = all_processes();
    std::vector<pid_t> found;
    std::vector<pid_t> frontier{root};
    while (!frontier.empty()) {
        const pid_t parent = frontier.back();
        frontier.pop_back();
        for (const ProcessEntry &entry : table) {
            if (entry.parent == parent && entry.state != 'Z') {
                found.push_back(entry.pid);
                frontier.push_back(entry.pid);
            }
        }
    }
    return found;
}

bool alive(pid_t pid)
{
    const auto entry = read_process(pid);
    return entry && entry->state != 'Z';
}

bool runs_chromium(pid_t pid)
{
    // For a deleted executable the link target ends in " (deleted)", so the file name no longer
    // matches and the command name decides.
    const QString executable = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    if (QFileInfo(executable).fileName() == QLatin1String("chromium"))
        return true;
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "chromium";
}

std::vector<pid_t> browser_tree(pid_t client)
{
    std::vector<pid_t> tree;
    for (const ProcessEntry &entry : all_processes()) {
        // Only direct children must be chromium; whatever runs below one counts under any name.
        if (entry.parent != client || entry.state == 'Z' || !runs_chromium(entry.pid))
            continue;
        tree.push_back(entry.pid);
        for (pid_t below : descendants(entry.pid))
            tree.push_back(below);
    }
    return tree;
}

std::optional<QByteArray> read_proc_file(pid_t pid, const char *name, QString *error)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QString::fromLatin1(name)));
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    return file.readAll();
}

} // namespace tavrix::test
