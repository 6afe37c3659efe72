#pragma once

#include "CLog.h"
#include "RedisServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qelotest {

// One IEC 61850 tag line as the supervisor writes it ("1," + the 24
// columns, then the optional deadband column).
inline std::string IedTagLine(const std::string& tid, const std::string& name, const std::string& poll,
                              const std::string& valueRef, const std::string& timeRef,
                              const std::string& qualityRef, const std::string& fmt = "0",
                              const std::string& deadband = "")
{
    std::string line = "1," + tid + "," + name + ",0,3,16,0,0,0,0,1," + poll + ",0,0,0,,1," + fmt + ",0,,," +
                       valueRef + "," + timeRef + "," + qualityRef;
    if (!deadband.empty())
        line += "," + deadband;
    return line;
}

// The references of an MV data object of the test server ("TESTLD0/MMXU1.TotW").
inline std::string MvLine(const std::string& tid, const std::string& object, const std::string& poll = "100",
                          const std::string& deadband = "")
{
    return IedTagLine(tid, object.substr(object.rfind('.') + 1), poll, object + ".mag.f", object + ".t",
                      object + ".q", "0", deadband);
}

// The process log while it lives (lines go to standard output). Made after
// the driver's Init, which would otherwise open the driver's FIFO.
class LogCapture {
public:
    LogCapture()
    {
        m_pLog = new CLog;
        ::testing::internal::CaptureStdout();
    }
    ~LogCapture()
    {
        if (!taken_)
            ::testing::internal::GetCapturedStdout();
        delete m_pLog;
        m_pLog = nullptr;
    }
    // Everything logged so far; ends the capture.
    std::string Text()
    {
        taken_ = true;
        return ::testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

// Moves every record of "thedata" to the end of out.
inline void PopRecords(RedisServer& redis, std::vector<std::string>& out)
{
    for (;;) {
        auto r = redis.CommandString({"LPOP", "thedata"});
        if (!r)
            return;
        out.push_back(*r);
    }
}

}  // namespace qelotest
