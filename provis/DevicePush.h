#pragma once

#include "ProvisContext.h"

#include <functional>
#include <string>
#include <vector>

// Mode u: the console dialogue that fills one remote device's outgoing
// bundle folder on a master gateway and creates its push marker. The files
// are copied by the program itself; tar and pgrep run by argument list.
class DevicePush {
public:
    // Returns the exit status: 0 also for every refusal and "0" answer; 1 when
    // a copy, the unpacking or the marker failed (nothing is then armed and
    // the outgoing folder is emptied again).
    static int UpdateDevices(ProvisContext& ctx);
    // The same with the broker check given (tests).
    static int UpdateDevices(ProvisContext& ctx, const std::function<bool()>& brokerRuns);

    // True when "pgrep -x mosquitto" finds a process.
    static bool BrokerRuns();

    // Lists a gzip tar archive and accepts it only when every member is a
    // plain file or folder with a relative name that stays below the folder
    // it is unpacked into. False with *why otherwise.
    static bool CheckSoftwareArchive(const std::string& path, std::string* why);
};
