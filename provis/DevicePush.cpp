#include "DevicePush.h"

int DevicePush::UpdateDevices(ProvisContext&)
{
    return 0;
}
