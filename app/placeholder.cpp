// Placeholder so that the program links until the run driver lands.
#include <cstdio>

#include "app/app.h"

int app_host_main(int, char **) {
  std::fputs("dirmend: not built yet\n", stderr);
  return 1;
}
