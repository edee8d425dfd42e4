#pragma once
// The run report (--report FILE, "-" for standard error): one JSON object per
// line for every change the run makes and every problem it meets, as they
// happen, then one with the tallies and the exit status. The fields are
// listed in dirmend.1 (REPORT).

// Opens the report (truncating FILE). Returns 0, or 1 after a "dirmend: "
// line on standard error when it cannot be opened.
int app_report_open(const char *file);
// Writes the last object (tallies, status) and, when standard error is a
// terminal, a one-line human summary there; closes the report. Nothing
// when no report is open.
void app_report_finish(int status);
