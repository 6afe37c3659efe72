#include "CLog.h"
#include "QueueLink.h"
#include "Utils.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    IgnoreSigpipe();
    if (argc < 2 || !QueueLink::IsValidMasterAddress(argv[1])) {
        printf("This program needs valid ip address of the master gateway as its parameter!\n");
        return 0;
    }
    const std::string ip = argv[1];
    m_pLog = new CLog;
    m_pLog->Init(QueueLink::LogName(ip).c_str());

    QueueLink link(ip);
    link.Run();
    return 0;
}
