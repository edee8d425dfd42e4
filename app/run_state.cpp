// The run state every subsystem reads: the switch counters and run flags, and
// the published-volume list.
#include "app/run.h"

RunOptions g_options{};
PublishedVolume g_published[NET_MAX_VOLUMES]{};
int16_t g_published_count = 0;
