/*
 * Turns tag names into decimal bucket numbers with a 32-bit one-at-a-time sum and joins two of
 * them into a tag path. The sum depends on the order of the bytes, so a name read backwards
 * usually lands in another bucket; changing a step or a modulus moves names to other paths.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qel_tag_hash.h"

namespace {

// One step of the one-at-a-time sum; bytes count as 0..255.
inline uint32_t addByte(uint32_t h, unsigned char c) {
    h += c;
    h += h << 10;
    h ^= h >> 6;
    return h;
}

// Names end at their first NUL byte, as the C texts they once were.
size_t textLength(const std::string& name) { return std::strlen(name.c_str()); }

std::string decimal(uint32_t value) {
    // Room for nine digits; the callers pass remainders below 49999, at most five.
    char buffer[10];
    std::snprintf(buffer, sizeof(buffer), "%u", value);
    return buffer;
}

uint32_t forwardSum(const std::string& name) {
    const size_t length = textLength(name);
    uint32_t h = 0;
    for (size_t i = 0; i < length; ++i) {
        h = addByte(h, static_cast<unsigned char>(name[i]));
    }
    return h;
}

}  // namespace

std::string tagHash(const std::string& name) { return decimal(forwardSum(name) % 49999); }

std::string tagHashReverse(const std::string& name) {
    uint32_t h = 0;
    // Counts from length down to 1 and reads i - 1, since an unsigned index cannot fall below 0.
    for (size_t i = textLength(name); i > 0; --i) {
        h = addByte(h, static_cast<unsigned char>(name[i - 1]));
    }
    return decimal(h % 49999);
}

std::string tagHashShort(const std::string& name) { return decimal(forwardSum(name) % 997); }

std::string makeHashedTagPath(const std::string& prefix, const std::string& name) {
    // c_str() ends the name where the sums end it. An empty name gives prefix, then "0/0/".
    return prefix + tagHash(name) + "/" + tagHashReverse(name) + "/" + name.c_str();
}
