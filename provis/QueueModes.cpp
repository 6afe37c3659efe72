#include "QueueModes.h"

void QueueModes::PushMsgQ(const std::string&, std::ostream&, unsigned long long) {}
void QueueModes::PopTheDataMsgQ(const std::string&, std::ostream&, unsigned long long) {}
bool QueueModes::SimulateMsgQData(const std::string&, std::ostream&)
{
    return false;
}
