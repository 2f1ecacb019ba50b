// Preloaded into the client by the screen test: writes a line to $TAVRIX_EXIT_PROBE_FILE when
// the process runs its exit-time destructors, as it does when it ends through main's return
// rather than cutting its exit short.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

__attribute__((destructor)) static void note_exit_time_destructors()
{
    const char *path = std::getenv("TAVRIX_EXIT_PROBE_FILE");
    // The programs the client runs (which, terminals) inherit the preload; only the client counts.
    if (!path || std::strcmp(program_invocation_short_name, "tavrix") != 0)
        return;
    if (FILE *file = std::fopen(path, "w")) {
        std::fputs("exit-time destructors ran\n", file);
        std::fclose(file);
    }
}
