// Fuzz target: parses arbitrary bytes as a user.DOSATTRIB value, the form in
// which other programs on the share leave a file's DOS attributes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dos/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int bits = dos::attr_parse(data, size);
  // A parsed value is an attribute byte; anything else is "no known form".
  if (bits < -1 || bits > 0xFF) std::abort();
  return 0;
}
