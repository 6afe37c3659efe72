#pragma once

#include <sstream>

// Writes a message collected in a stream to the process log (when there is
// one) and empties the stream for the next message.
void FlushLogStream(std::stringstream& s);
