// Limits of the buffer settings of the plug-ins.
#pragma once

#include <cstdint>

namespace Qstr {
namespace Plugin {
namespace Common {

class ConfigUtil {
public:
    static constexpr uint32_t kMinWriteBufferNum = 1;
    static constexpr uint32_t kMaxWriteBufferNum = 10;
    static constexpr uint64_t kMinWriteBufferSize = 1048576;      // 1 MiB
    static constexpr uint64_t kMaxWriteBufferSize = 1073741824;   // 1 GiB
    static constexpr uint64_t kMinReadBufferSize = 524288;        // 512 KiB
    static constexpr uint64_t kMaxReadBufferSize = 1073741824;    // 1 GiB

    // 1 to 10 write buffers per image.
    static bool isValidWriteBufferNum(uint32_t count);
    // 1048576 to 1073741824 bytes.
    static bool isValidWriteBufferSize(uint64_t size);
    // 0 (not set: reads go without a read-ahead buffer) or 524288 to 1073741824 bytes.
    static bool isValidReadBufferSize(uint64_t size);
};

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
