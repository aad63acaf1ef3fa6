#pragma once

#include "discovery/udpscan.h"

class BatchFrontEnd;
class Devices;

// Adds every answer of a scan to the registry as a new entry with the status
// "UDP импорт" (an address already there only takes the serial and model,
// and keeps its tick and status). A new entry whose serial another sender of
// the scan claims too, or a row at another address held before the scan, is
// unticked, with the status "Серийный номер повторяется", so that no poll
// sends it the password before the operator has looked; the row that held
// the serial stays as it is. Answers that are not objects, whose
// "serial" or "model" is missing or not a string, or whose "serial" is empty,
// are passed over with one line on standard output. Returns the number of
// answers handed to the registry.
int addScanResult(const ScanResult& result, Devices& registry);

// One scan with its progress, every camera that answered added to the
// registry (the process's `d`): the broadcast scan, then, when
// discoverySettings() names ranges, the sweep of them (or the sweep alone
// when it says so), the bar running once from 0 to 100 under "UDP
// сканирование" over both. A camera that both found is one row. The sweep
// ends within a tenth of a second once `running` is cleared; its figures go
// to the log. Ranges that do not parse leave the sweep out, with a line and
// an error for the front end.
void scanIntoRegistry(BatchFrontEnd& frontEnd);

// One discovery, run on a thread of its own: scans, adds every camera that
// answered to the registry and asks for a poll batch. Reaches its front end
// only through `frontEnd`.
void discoveryTask(BatchFrontEnd& frontEnd);
