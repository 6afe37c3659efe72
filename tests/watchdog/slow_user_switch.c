/* Preloaded into the programs a test starts: setuid waits
 * QELO_SLOW_USER_SWITCH_MS milliseconds first, so a program that switches
 * to another user after its start (the broker) does so slowly, as on a busy
 * machine. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

int setuid(uid_t uid)
{
    const char* ms = getenv("QELO_SLOW_USER_SWITCH_MS");
    if (ms != NULL && atol(ms) > 0)
        usleep((useconds_t)atol(ms) * 1000);
    int (*real)(uid_t) = (int (*)(uid_t))dlsym(RTLD_NEXT, "setuid");
    return real != NULL ? real(uid) : -1;
}
