/* Preloaded into every process of the AddressSanitizer run (scripts/sanitizers.sh): libraries
 * stay loaded until the process ends. A system library unloaded before the leak check (Mesa's GL
 * driver, which Qt loads and unloads on X11 and on Wayland) leaves its still-reachable blocks with
 * frames LeakSanitizer can neither name nor suppress, and its globals, which pointed at them, gone;
 * kept loaded, those blocks stay reachable, and a real leak in a module still names its frames. */
int dlclose(void *handle)
{
    (void)handle;
    return 0;
}
