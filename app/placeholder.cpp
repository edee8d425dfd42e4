// Placeholder so that the program links until the run driver lands.
#include <cstdio>
#include <cstdlib>

#include "app/app.h"

RunOptions g_options{};
PublishedVolume g_published[NET_MAX_VOLUMES]{};
int16_t g_published_count = 0;

int app_host_main(int, char **) {
  std::fputs("dirmend: not built yet\n", stderr);
  return 1;
}

void app_restore_dir() {}
[[noreturn]] void app_abort() { std::exit(0); }
