/*
 * Prints the version line first. Given a mode argument, it builds the context from standard
 * input/output and the home directory, runs that mode through ModeTable, and returns its status as
 * the exit code.
 */
#include "CLog.h"
#include "ConsoleInput.h"
#include "ModeTable.h"
#include "ProvisContext.h"
#include "Utils.h"

#include <iostream>

int main(int argc, char** argv)
{
    IgnoreSigpipe();
    // Never initialised: the tool's log lines go to standard output.
    m_pLog = new CLog;
    std::cout << "v-" << QELO_VERSION_MAJOR << "-" << QELO_VERSION_MINOR << "-" << QELO_VERSION_DATE
              << "\n";
    if (argc <= 1)
        return 0;

    ConsoleInput console(std::cin);
    ProvisContext ctx;
    ctx.pOut = &std::cout;
    ctx.pConsole = &console;
    if (!GetHomeDirectory(ctx.strHomeDir)) {
        std::cout << "Unable to get Homedir\n";
        return -1;
    }
    int status = ModeTable::Run(argv[1], ctx);
    std::cout.flush();
    return status;
}
