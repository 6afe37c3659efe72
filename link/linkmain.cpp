#include "CLog.h"
#include "QueueLink.h"
#include "Utils.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    IgnoreSigpipe();
    if (argc < 2 || !QueueLink::IsValidMasterAddress(argv[1])) {
        // The supervisor's restart relies on status 0; the text on standard
        // output stays as callers know it, the reason goes to standard error.
        const char* line = "This program needs valid ip address of the master gateway as its parameter!";
        printf("%s\n", line);
        fflush(stdout);
        ReportStartupError(line, argc < 2 ? std::string("no argument") : "argument " + std::string(argv[1]));
        return 0;
    }
    const std::string ip = argv[1];
    m_pLog = new CLog;
    m_pLog->Init(QueueLink::LogName(ip).c_str());

    QueueLink link(ip);
    link.Run();
    return 0;
}
