// Fuzz target: parses arbitrary bytes as a user.DOSATTRIB value, the form in
// which other programs on the share leave a file's DOS attributes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dos/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int bits = dos::attr_parse(data, size);
  // A parsed value is the 16-bit attribute word (the reader keeps only the
  // DOS bits of it); anything else is -1, "no known form".
  if (bits < -1 || bits > 0xFFFF) std::abort();
  return 0;
}
