#pragma once
// Other processes as /proc shows them: the process table, the tree below a process, and the
// per-process files (maps, environ) a test reads to see what a process loaded or inherited.
// Everything here is a snapshot: a process listed a moment ago may be gone by the next read.

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

#include <sys/types.h>

namespace tavrix::test {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';
};

// /proc/<pid>/stat's state and parent; nullopt when the process is gone or the line is unreadable.
std::optional<ProcessEntry> read_process(pid_t pid);
std::vector<ProcessEntry> all_processes();

// Living (not zombie) descendants of root, parents before children.
std::vector<pid_t> descendants(pid_t root);
// Listed and not a zombie.
bool alive(pid_t pid);
// The executable (or, once it is gone from the disk, the command name) is chromium.
bool runs_chromium(pid_t pid);
// Chromium processes started by client itself (its children), and everything below them.
std::vector<pid_t> browser_tree(pid_t client);

// The whole of /proc/<pid>/<name> ("maps", "environ"); nullopt, with why it could not be opened
// in *error, when it cannot be read.
std::optional<QByteArray> read_proc_file(pid_t pid, const char *name, QString *error);

} // namespace tavrix::test
