#include "RemoteDelivery.h"

RemoteDelivery::RemoteDelivery(const GeneratorSettings& settings, ConfigGenerator& files, std::ostream& out)
    : m_settings(settings), m_files(files), m_out(out)
{
}

bool RemoteDelivery::DeliverAll()
{
    return false;
}
