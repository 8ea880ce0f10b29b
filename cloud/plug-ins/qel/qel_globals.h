// Process-wide values shared by the entry layer and the settings code.
#pragma once

// The install path from the first initialisation: at most 259 characters,
// always terminated, empty until then.
extern char installPath[260];  // defined by the entry layer
