#pragma once

#include <map>
#include <string>

class CHiredis;
class MQTTPub;

// Process-wide state of a field driver, shared by the driver base, its tags
// and the driver program. Defined once in the acquisition library, so every
// driver links the same objects; main-thread only.

// Name of this driver instance: its log name and the "did" of its records.
extern std::string g_strDeviceIdName;
// Home directory of the user the driver runs as.
extern std::string g_strHomeDir;
// Data-queue connection; null when not connected or when MQTT is the
// destination.
extern CHiredis* g_pHiredis;
// Upstream publisher; null unless MQTT is the destination and connected.
extern MQTTPub* g_pMQTTPub;
// Data format table: code -> packed details word, code -> scaling factor.
extern std::map<unsigned int, unsigned long> g_mapFormatCodeToDetails;
extern std::map<unsigned int, double> g_mapFormatCodeToScaling;
