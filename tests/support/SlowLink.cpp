/*
 * Delays server replies by overriding TcpRelay's hooks. FromClient holds a link when its client
 * bytes contain the chosen text, and HoldsAnswers then keeps Serve from passing replies on. Delay
 * runs on the test thread and FromClient on the relay thread, so the two share mutex_.
 */
#include "SlowLink.h"

#include <algorithm>

namespace qelotest {

SlowLink::SlowLink(int serverPort, int listenPort) : TcpRelay(serverPort, listenPort)
{
    // Started here so the relay thread only ever calls fully built overrides. Stop in the
    // destructor joins the thread before the members go away.
    Start();
}

SlowLink::~SlowLink()
{
    Stop();
}

void SlowLink::Delay(const std::string& text, int delayMs, int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = text;
    delayMs_ = delayMs;
    count_ = count;
}

void SlowLink::FromClient(Link& link)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ != 0 && !text_.empty() && link.fromClient.find(text_) != std::string::npos) {
            // max keeps the longer hold: a 300 ms delay matched at 1000 and a 100 ms one matched
            // at 1100 hold until 1300.
            link.holdUntilMs = std::max(link.holdUntilMs, NowMs() + delayMs_);
            if (count_ > 0)
                --count_;
            ++delayed_;
        }
    }
    PassToServer(link, link.fromClient.size());
}

bool SlowLink::HoldsAnswers(const Link& link, long long nowMs) const
{
    return hold_ || nowMs < link.holdUntilMs;
}

}  // namespace qelotest
