#pragma once
// The browsers a test process started, found through /proc (see proc_reader.h for the process
// table itself).

#include <string>
#include <vector>

#include <sys/types.h>

namespace tavrix::test {

std::string read_file(const std::string &path);
std::vector<std::string> cmdline_of(pid_t pid);
// Our children that talk over the DevTools pipe.
std::vector<pid_t> our_browsers();

} // namespace tavrix::test
