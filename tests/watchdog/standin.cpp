// Stand-in for a program that does not exist yet (or must not really run in
// a test): installed under the program's name, it keeps its command line and
// waits to be ended. Under the name "provis-qelo" it behaves like the
// publishing run: writes one line, asks for a regeneration and ends.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::string self = argc > 0 ? argv[0] : "";
    std::string name = self.substr(self.rfind('/') + 1);
    if (name == "provis-qelo") {
        printf("stand-in provis-qelo");
        for (int i = 1; i < argc; ++i)
            printf(" %s", argv[i]);
        printf("\n");
        fflush(stdout);
        const char* home = getenv("HOME");
        if (home != nullptr) {
            std::string regen = std::string(home) + "/gw-qelo/tmp/regen-qelo";
            int fd = open(regen.c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd >= 0)
                close(fd);
        }
        return 0;
    }
    for (;;)
        pause();
}
