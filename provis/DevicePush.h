#pragma once

#include "ProvisContext.h"

// Mode u: the console dialogue that fills one remote device's outgoing
// bundle folder on a master gateway and creates its push marker.
class DevicePush {
public:
    // Returns the exit status.
    static int UpdateDevices(ProvisContext& ctx);
};
