#pragma once

// The data queue of a field driver: its records go into "thedata" of the
// connection g_pHiredis through one ListPusher named after the driver
// (g_strDeviceIdName), in batches. A batch that reaches the store is stored
// once, in order; what the store did not take is handed back to the tags,
// which send the values anew; a batch the store did not answer is held, and
// nothing new is sent before the store has told what it kept of it. A
// failed or refused batch drops g_pHiredis: the driver connects again.

#include "ListPusher.h"

#include <string>

// The driver's pusher (made at first use, or again when the driver's name
// changed while it held nothing).
ListPusher& DataQueuePusher();
// Starts a new pusher (a driver started afresh): whatever the old one held
// is forgotten.
void ResetDataQueue();
// Settles a held batch on g_pHiredis. True when none is held: new records
// may go. False drops g_pHiredis.
bool SettleDataQueue();
// Ends the open batch on g_pHiredis (none: nothing is sent, all comes back).
// outcome gets, once known, whether each record of the batch is stored.
// Anything but Stored drops g_pHiredis; why gets the reason.
ListPusher::Result EndDataQueueBatch(ListPusher::Outcome outcome, std::string* why = nullptr);
