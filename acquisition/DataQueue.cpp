/*
 * Keeps one process-wide ListPusher for the driver's data queue and wraps its settle and end-batch
 * steps so that any failure also drops g_pHiredis.
 */
#include "DataQueue.h"

#include "CHiredis.h"
#include "DriverGlobals.h"

#include <memory>

namespace {

std::unique_ptr<ListPusher>& Pusher()
{
    // Never destroyed: a driver kept in a global is destroyed at exit after
    // any function's static, and its destructor still asks for the pusher.
    static std::unique_ptr<ListPusher>* pusher = new std::unique_ptr<ListPusher>();
    return *pusher;
}

void DropConnection()
{
    delete g_pHiredis;
    g_pHiredis = nullptr;
}

} // namespace

ListPusher& DataQueuePusher()
{
    std::unique_ptr<ListPusher>& p = Pusher();
    // A pusher is replaced on a name change only while it holds no batch and has none open, so
    // records in flight keep their pusher.
    if (!p || (p->Producer() != g_strDeviceIdName && !p->HoldsBatch() && !p->InBatch()))
        p.reset(new ListPusher(g_strDeviceIdName));
    return *p;
}

void ResetDataQueue()
{
    Pusher().reset();
}

bool SettleDataQueue()
{
    ListPusher& pusher = DataQueuePusher();
    if (!pusher.HoldsBatch())
        return true;
    // A held batch with no connection cannot be settled, so it counts as a failure.
    if (g_pHiredis != nullptr && pusher.Settle(*g_pHiredis))
        return true;
    DropConnection();
    return false;
}

ListPusher::Result EndDataQueueBatch(ListPusher::Outcome outcome, std::string* why)
{
    ListPusher& pusher = DataQueuePusher();
    const ListPusher::Result r = pusher.EndBatch(g_pHiredis, std::move(outcome));
    if (r != ListPusher::Result::Stored) {
        if (why != nullptr)
            *why = r == ListPusher::Result::NoAnswer ? "no answer" : pusher.Refusal();
        DropConnection();
    }
    return r;
}
