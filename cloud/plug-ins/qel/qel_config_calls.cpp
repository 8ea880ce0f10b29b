// Configuration calls: the host reads and changes the plug-in's settings and
// the transfer-drive configuration as one property-list text. The plug-in's
// own part always goes first; a failure there ends the call before the
// transfer-drive module is asked.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qel.h"
#include "qel_config_text.h"
#include "qel_log.h"
#include "qel_server_handle.h"
#include "qel_util.h"
#include "tdconfig.h"

namespace {

constexpr int32_t kReadConfiguration = 13;
constexpr int32_t kWriteConfiguration = 14;
// The host buffer of operations 13 and 14: the text, then a 32-bit length word.
constexpr size_t kConfigTextSize = 10240;
constexpr size_t kReasonsSize = 1024;

// The transfer-drive files lie in the install directory.
std::string transferDriveDirectory() {
    char dir[kInstallPathSize];
    getDirOfPath(installPath, dir, sizeof dir);
    return dir;
}

// The transfer-drive files of this server are those whose names hold the
// storage-server name after its first ":".
std::string serverFilter(const stsp_server_handle_s& handle) {
    const std::string& name = handle.storageServerName;
    size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

void copyMessage(const char* text, char* buffer, uint32_t size) {
    if (size == 0) return;
    size_t n = std::min(strnlen(text, sizeof(tderrmsg)), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

// The plug-in's own entries of the live settings, logged under the caller's
// name when they cannot be had.
int readOwnEntries(stsp_server_handle_s* handle, const char* function, std::string& own, uint32_t& ownLength) {
    int status = read_config_buffer(handle, own, ownLength);
    // The own entries always fit; a text that did not would leave no room
    // for its terminator.
    if (status == STS_EOK && ownLength >= kConfigTextSize) status = STS_ENOSPC;
    if (status != STS_EOK) logMessage(handle, function, QEL_LOG_ERROR, "read config fail, code = %d.", status);
    return status;
}

int ioctlRead(stsp_server_handle_s* handle, char* text, const std::string& directory, tderrmsg message) {
    static const char* const kFunction = "stspi_ioctl";
    std::memset(text, 0, kConfigTextSize);
    const uint32_t zero = 0;
    std::memcpy(text + kConfigTextSize, &zero, sizeof zero);

    std::string own;
    uint32_t ownLength = 0;
    int status = readOwnEntries(handle, kFunction, own, ownLength);
    if (status != STS_EOK) return status;
    std::memcpy(text, own.data(), ownLength);

    status = read_td_config_files_to_buf(text, kConfigTextSize - ownLength, serverFilter(*handle).c_str(),
                                         directory.c_str(), message);
    if (status != STS_EOK) {
        logMessage(handle, kFunction, QEL_LOG_ERROR, "get config for Transfer drive failed.");
        logMessage(handle, kFunction, QEL_LOG_ERROR, "%s", message);
        return status;
    }
    const uint32_t length = static_cast<uint32_t>(strnlen(text, kConfigTextSize));
    std::memcpy(text + kConfigTextSize, &length, sizeof length);
    return STS_EOK;
}

int ioctlWrite(stsp_server_handle_s* handle, const char* buffer, const std::string& directory, tderrmsg message) {
    static const char* const kFunction = "stspi_ioctl";
    // The host's buffer holds kConfigTextSize text bytes and the length word;
    // a text without a NUL in them ends there.
    const std::string bounded(buffer, strnlen(buffer, kConfigTextSize));
    const char* text = bounded.c_str();
    // The host of this call has no room for the reasons; they are logged.
    std::vector<char> reasons(kReasonsSize, '\0');
    int status = write_config_buffer(handle, text, reasons.data(), static_cast<uint32_t>(reasons.size()));
    if (status != STS_EOK) {
        logMessage(handle, kFunction, QEL_LOG_ERROR, "write config fail, code = %d.", status);
        return status;
    }
    status = write_td_config_from_buf(text, directory.c_str(), nullptr, nullptr, message);
    if (status != STS_EOK) {
        logMessage(handle, kFunction, QEL_LOG_ERROR, "set config for Transfer Drive failed.");
        logMessage(handle, kFunction, QEL_LOG_ERROR, "%s", message);
        return status;
    }
    logMessage(handle, kFunction, QEL_LOG_DEBUG, "%s", message);
    return STS_EOK;
}

}  // namespace

int stspi_ioctl(stsp_server_handle_s* handle, int32_t operation, void* buffer) {
    if (handle == nullptr || handle->session == nullptr) return STS_EINVAL;
    return callGuarded([&] {
        static const char* const kFunction = "stspi_ioctl";
        logMessage(handle, kFunction, QEL_LOG_DEBUG, "entry");
        if (buffer == nullptr) return STS_EINVAL;
        const std::string directory = transferDriveDirectory();
        tderrmsg message = "";
        int status = STS_ENOTSUP;
        if (operation == kReadConfiguration) {
            status = ioctlRead(handle, static_cast<char*>(buffer), directory, message);
            if (status != STS_EOK) return status;
        } else if (operation == kWriteConfiguration) {
            status = ioctlWrite(handle, static_cast<const char*>(buffer), directory, message);
            if (status != STS_EOK) return status;
        }
        logMessage(handle, kFunction, QEL_LOG_DEBUG, "leave stspi_ioctl");
        return status;
    });
}

int stspi_get_server_config_v11(stsp_server_handle_s* handle, char* buffer, uint32_t bufferSize, uint32_t* needed) {
    if (handle == nullptr || buffer == nullptr || needed == nullptr) return STS_EINVAL;
    return callGuarded([&] {
        static const char* const kFunction = "stspi_get_server_config_v11";
        logMessage(handle, kFunction, QEL_LOG_DEBUG, "entry");
        std::memset(buffer, 0, bufferSize);

        std::string own;
        uint32_t ownLength = 0;
        int status = readOwnEntries(handle, kFunction, own, ownLength);
        if (status != STS_EOK) return status;

        const std::string directory = transferDriveDirectory();
        tderrmsg message = "";
        std::vector<char> drives(kConfigTextSize, '\0');
        status = read_td_config_files_to_buf(drives.data(), kConfigTextSize, serverFilter(*handle).c_str(),
                                             directory.c_str(), message);
        if (status != STS_EOK) {
            logMessage(handle, kFunction, QEL_LOG_ERROR, "get config for Transfer drive failed.");
            logMessage(handle, kFunction, QEL_LOG_ERROR, "%s", message);
            return status;
        }
        const size_t drivesLength = strnlen(drives.data(), kConfigTextSize);
        *needed = static_cast<uint32_t>(ownLength + drivesLength + 1);
        if (*needed > bufferSize) {
            logMessage(handle, kFunction, QEL_LOG_ERROR, "the buffer space is not enough.");
            return STS_ENOSPC;
        }
        std::memcpy(buffer, own.data(), ownLength);
        std::memcpy(buffer + ownLength, drives.data(), drivesLength);
        buffer[ownLength + drivesLength] = '\0';
        logMessage(handle, kFunction, QEL_LOG_DEBUG, "leave.");
        return STS_EOK;
    });
}

int stspi_set_server_config_v11(stsp_server_handle_s* handle, const char* text, char* message,
                                uint32_t messageSize) {
    if (handle == nullptr || text == nullptr || message == nullptr || handle->session == nullptr) return STS_EINVAL;
    return callGuarded([&] {
        static const char* const kFunction = "stspi_set_server_config_v11";
        logMessage(handle, kFunction, QEL_LOG_DEBUG, "entry");
        int status = write_config_buffer(handle, text, message, messageSize);
        if (status != STS_EOK) {
            logMessage(handle, kFunction, QEL_LOG_ERROR, "write config fail, code = %d.", status);
            return status;
        }
        const std::string directory = transferDriveDirectory();
        tderrmsg driveMessage = "";
        status = write_td_config_from_buf(text, directory.c_str(), nullptr, nullptr, driveMessage);
        if (status != STS_EOK) {
            logMessage(handle, kFunction, QEL_LOG_ERROR, "set config for Transfer Drive failed.");
            logMessage(handle, kFunction, QEL_LOG_ERROR, "%s", driveMessage);
            copyMessage(driveMessage, message, messageSize);
            return status;
        }
        logMessage(handle, kFunction, QEL_LOG_DEBUG, "%s", driveMessage);
        logMessage(handle, kFunction, QEL_LOG_DEBUG, "leave.");
        return STS_EOK;
    });
}
