// dirmend-cat: gathers the command line and hands it to the tool.
#include "cattool/cattool.h"

int main(int argc, char **argv) { return ct_main(argc, argv); }
