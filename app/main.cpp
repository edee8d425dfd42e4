// The program: gathers the command line and hands it to the run driver.
#include "app/app.h"

int main(int argc, char **argv) { return app_host_main(argc, argv); }
