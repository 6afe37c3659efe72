/*
 * Passes a collected message to the process log and resets its stream.
 */
#include "LogStream.h"

#include "CLog.h"

#include <string>

void FlushLogStream(std::stringstream& s)
{
    if (m_pLog != nullptr)
        m_pLog->Log(s);
    s.str(std::string());
    s.clear();
}
