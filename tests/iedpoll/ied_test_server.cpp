// A stand-alone IEC 61850 test server for whole-program tests and the
// benchmark: serves IedTestServer on a port and runs a value timeline.
//   ied_test_server <port> [period ms (0: no timeline)] [bench members]
// SIGUSR1 drops every association (new ones are accepted again at once),
// SIGUSR2 stops serving for good (associations refused), SIGTERM ends it.
// Prints "ready <port>" once serving. SIGSTOP makes it stop answering.
#include "IedTestServer.h"

#include <libiec61850/hal_thread.h>
#include <libiec61850/hal_time.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int> g_signal{0};

void OnSignal(int sig)
{
    g_signal.store(sig);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <port> [period ms] [bench members]\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    int period = argc > 2 ? atoi(argv[2]) : 0;
    int members = argc > 3 ? atoi(argv[3]) : 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnSignal;
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    qelotest::IedTestServer server(members);
    try {
        server.Start(port);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    printf("ready %d\n", server.port());
    fflush(stdout);
    int step = 0;
    uint64_t next = Hal_getTimeInMs() + static_cast<uint64_t>(period);
    for (;;) {
        int sig = g_signal.exchange(0);
        if (sig == SIGTERM || sig == SIGINT)
            break;
        if (sig == SIGUSR1) {
            server.Stop();
            server.Start(server.port());
            printf("dropped\n");
            fflush(stdout);
        } else if (sig == SIGUSR2) {
            server.Stop();
            printf("stopped\n");
            fflush(stdout);
        }
        Thread_sleep(1);
        if (period > 0 && Hal_getTimeInMs() >= next) {
            next += static_cast<uint64_t>(period);
            server.Tick(++step);
        }
    }
    return 0;
}
