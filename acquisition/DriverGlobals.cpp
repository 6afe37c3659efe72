/*
 * Single definitions of the driver globals declared in DriverGlobals.h; both pointers start null.
 */
#include "DriverGlobals.h"

std::string g_strDeviceIdName;
std::string g_strHomeDir;
CHiredis* g_pHiredis = nullptr;
MQTTPub* g_pMQTTPub = nullptr;
std::map<unsigned int, unsigned long> g_mapFormatCodeToDetails;
std::map<unsigned int, double> g_mapFormatCodeToScaling;
