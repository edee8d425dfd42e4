#pragma once
// Chief header of run control: the command line, the run driver and console output.

// The Linux program: reads the host options, maps the drives, then runs the
// DOS command line. Returns the exit status.
int app_host_main(int argc, char **argv);
