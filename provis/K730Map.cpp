#include "K730Map.h"

std::string K730Map::DefaultPath(const std::string& home)
{
    return home + "/gw-qelo/cfg/protcfg/k730-modbus-reg-map-v1.csv";
}

bool K730Map::GenerateK730ModbusRegisterMapFile(const std::string&, std::ostream&)
{
    return false;
}
