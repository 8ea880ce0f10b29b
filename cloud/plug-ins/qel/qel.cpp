// Entry layer (to be completed): the exported initialisation functions.
#include <cstdint>

#include "sts_status.h"

#define STSPI_EXPORT extern "C" __attribute__((visibility("default")))

STSPI_EXPORT uint32_t stspi_ismt = 0;

STSPI_EXPORT int stspi_init(uint64_t, const char*, void*) { return STS_ENOTSUP; }
STSPI_EXPORT int stspi_init2(uint64_t, void*) { return STS_ENOTSUP; }
