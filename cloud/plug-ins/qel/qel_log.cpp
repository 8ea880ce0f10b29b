#include "qel_log.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "platform.h"
#include "qel_server_handle.h"

int logThreshold = 0;
FILE* logFile = nullptr;
std::string logDirectory = platform::kLogDirectory;

namespace {

const char* const levelLabel[] = {"", "[INFO]", "[WARN]", "[DEBUG]", "[ERROR]"};

bool passesMask(const sts_session_def_v7_t* session, int level) {
    uint32_t bit = 0;
    switch (level) {
        case QEL_LOG_DEBUG: bit = STS_LOGMASK_DEBUG; break;
        case QEL_LOG_ERROR: bit = STS_LOGMASK_ERROR; break;
        case QEL_LOG_INFO: bit = STS_LOGMASK_INFO; break;
        case QEL_LOG_WARN: bit = STS_LOGMASK_WARN; break;
        default: return true;
    }
    return (session->sd_log_mask & bit) != 0;
}

}  // namespace

void logToHost(sts_session_def_v7_t* session, const char* function, int level, const char* tag,
               const char* text) {
    if (session == nullptr || session->sd_log_func == nullptr) return;
    if (!passesMask(session, level)) return;
    char buffer[kLogBufferSize];
    std::snprintf(buffer, sizeof buffer, "%s: [%s]%s", tag ? tag : "", function ? function : "no-func",
                  text ? text : "");
    session->sd_log_func(session->sd_log_context, buffer, level);
}

void logToFile(sts_session_def_v7_t* session, const char* function, int level, const char* tag,
               const char* text) {
    if (!(level < logThreshold) || logFile == nullptr) return;
    const char* sessionLabel = "no session";
    if (session != nullptr && session->sd_log_context != nullptr) {
        sessionLabel = static_cast<const char*>(session->sd_log_context);
    }
    struct tm local;
    char timeText[29] = "";
    if (platform::localTime(platform::now(), &local)) {
        std::strftime(timeText, sizeof timeText, "%y/%m/%d %H:%M:%S", &local);
    }
    char line[kLogBufferSize];
    std::snprintf(line, sizeof line, "[%ld]%s %s: [%s][%s]%s", platform::processId(), timeText,
                  tag ? tag : "", sessionLabel, function ? function : "unknown func", text ? text : "");
    const char* label = (level >= 0 && level <= 4) ? levelLabel[level] : "";
    std::fprintf(logFile, "%s %s\n", label, line);
    std::fflush(logFile);
}

int logMessage(stsp_server_handle_s* handle, const char* function, int level, const char* format, ...) {
    // A line that neither the host nor the log file takes is not formatted.
    const sts_session_def_v7_t* session = handle != nullptr ? handle->session : nullptr;
    const bool toHost = session != nullptr && session->sd_log_func != nullptr && passesMask(session, level);
    const bool toFile = level < logThreshold && logFile != nullptr;
    if (!toHost && !toFile) return 0;
    char text[kLogBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (handle != nullptr) {
        // Logging never fails its caller: without memory for the copy the
        // handle's own tag serves.
        std::string tag;
        try {
            tag = handle->logTag;
        } catch (...) {
        }
        const char* tagText = tag.empty() ? handle->logTag.c_str() : tag.c_str();
        logToHost(handle->session, function, level, tagText, text);
        logToFile(handle->session, function, level, tagText, text);
    } else {
        logToFile(nullptr, function, level, "no session", text);
    }
    return 0;
}

int logSessionMessage(sts_session_def_v7_t* session, const char* function, int level, const char* tag,
                      const char* format, ...) {
    char text[kLogBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string tagCopy;
    try {
        tagCopy = tag ? tag : "";
    } catch (...) {
    }
    const char* tagText = tagCopy.empty() && tag ? tag : tagCopy.c_str();
    logToHost(session, function, level, tagText, text);
    logToFile(session, function, level, tagText, text);
    return 0;
}

void makeLogFileName(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return;
    std::memset(buffer, 0, size);
    struct tm local;
    if (!platform::localTime(platform::now(), &local)) return;
    int month = local.tm_mon + 1;
    int day = local.tm_mday;
    char date[10];  // YYYYMMDD and the terminator
    std::snprintf(date, sizeof date, "%d%s%d%s%d", local.tm_year + 1900, month < 10 ? "0" : "", month,
                  day < 10 ? "0" : "", day);
    std::snprintf(buffer, size, "%s%c%s%s", logDirectory.c_str(), platform::kPathSeparator, "qellog_", date);
}

int openLogFile() {
    char name[1024];
    makeLogFileName(name, sizeof name);
    if (name[0] != '\0') {
        logFile = platform::openShared(name, "a+");
    }
    return 0;
}

void closeLogFile() {
    if (logFile != nullptr) {
        std::fclose(logFile);
        logFile = nullptr;
    }
}
