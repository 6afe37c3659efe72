#pragma once

class DataSource;

// The start-up steps every Modbus driver main shares: log, per-driver file,
// home folder, data formats, then the loop. A driver that sends tag records
// also picks its data destination (Redis or the upstream publisher) and seeds
// rand() for its simulated tags. Returns the process exit code.
int RunDriverMain(DataSource& source, int argc, char* argv[], bool sendsTagRecords);

// The start-up checks of the drivers started with a file base (IEC 61850,
// files): log, argument, home folder, data formats. False: end the process
// with exitCode.
bool StartFileBaseDriver(int argc, char* argv[], int& exitCode);
