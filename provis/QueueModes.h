#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

// Console modes that exercise the Redis queues without field devices.
class QueueModes {
public:
    static constexpr int MAIN_STORE_PORT = 19737;
    static constexpr int COMMAND_STORE_PORT = 19739;

    // pushq_<list>_<tag id>_<min>_<max>_<step>_<interval>: a value ramp into
    // a command store list, until a push fails (or `maxPushes` when not 0).
    // False when the store could not be reached, the list is missing or a
    // push failed.
    static bool PushMsgQ(const std::string& arg, std::ostream& out, unsigned long long maxPushes = 0);
    // popq_<count>: drains "thedata" of the main data store and prints it,
    // until a pop fails, nobody reads the output any more (or `maxPops`
    // requests when not 0). False when the store could not be reached or a
    // pop failed.
    static bool PopTheDataMsgQ(const std::string& arg, std::ostream& out, unsigned long long maxPops = 0);
    // sim_<tags>_<total>_<first tag id>_<host>_<interval>: simulated tag
    // records into "thedata", one pipelined batch per loop. False when it
    // refused its parameters or a batch could not be delivered.
    static bool SimulateMsgQData(const std::string& arg, std::ostream& out);

    // The source list element of a Modbus server driver: {"tid":"..","val":".."}.
    static std::string SourceElement(uint32_t tagId, double value);
    // The value text: %g, six significant digits.
    static std::string ValueText(double value);
};
