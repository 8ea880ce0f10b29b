// Hash buckets of tag names, so that no single parent tag of the store
// collects every object of a kind. Names are read up to their first NUL byte.
#pragma once

#include <string>

// One-at-a-time sum of the bytes, first to last, modulo 49999, in decimal.
std::string tagHash(const std::string& name);
// The same sum over the bytes from last to first.
std::string tagHashReverse(const std::string& name);
// The forward sum modulo 997.
std::string tagHashShort(const std::string& name);

// prefix, tagHash(name), "/", tagHashReverse(name), "/", name.
std::string makeHashedTagPath(const std::string& prefix, const std::string& name);
