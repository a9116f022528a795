// Process-wide run-failure flag: closing failures (full disk at the final flush) are reported here, never thrown from destructors.
#pragma once

// Prints msg (if not null) as one line on standard error and marks the run as failed;
// main then returns 1 after the run report. Safe from any thread.
void setRunFailed(const char* msg = nullptr);

// True once any part of the run reported a failure through setRunFailed.
bool runFailed();
