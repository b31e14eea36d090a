#include "core/secret.h"

namespace quelva {

void wipe_bytes(void* p, size_t n) {
  // Stores through a volatile pointer are observable behaviour: the
  // optimiser keeps them even though the memory is freed right after.
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = 0;
}

}  // namespace quelva
