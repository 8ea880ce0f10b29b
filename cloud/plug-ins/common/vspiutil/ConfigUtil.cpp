#include "ConfigUtil.h"

namespace Qstr {
namespace Plugin {
namespace Common {

bool ConfigUtil::isValidWriteBufferNum(uint32_t count) {
    return count >= kMinWriteBufferNum && count <= kMaxWriteBufferNum;
}

bool ConfigUtil::isValidWriteBufferSize(uint64_t size) {
    return size >= kMinWriteBufferSize && size <= kMaxWriteBufferSize;
}

bool ConfigUtil::isValidReadBufferSize(uint64_t size) {
    // 0 is the default and means "not set"; refusing it would make every
    // settings file the plug-in writes for the defaults draw a warning.
    return size == 0 || (size >= kMinReadBufferSize && size <= kMaxReadBufferSize);
}

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
