// Process-wide values shared by the entry layer and the settings code.
#pragma once

#include <cstddef>

// At most 259 characters and the terminator.
constexpr size_t kInstallPathSize = 260;

// The install path from the first initialisation: always terminated, empty
// until then. Defined by the entry layer.
extern char installPath[kInstallPathSize];
