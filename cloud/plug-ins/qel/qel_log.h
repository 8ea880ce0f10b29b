// Logging: every message goes to the host's log callback of a session and to
// the plug-in log file.
#pragma once

#include <cstdio>
#include <string>

#include "sts_session.h"

struct stsp_server_handle_s;

#define QEL_LOG_INFO 1
#define QEL_LOG_WARN 2
#define QEL_LOG_DEBUG 3
#define QEL_LOG_ERROR 4

// Size of the formatting buffers: a message holds at most 4095 characters.
constexpr size_t kLogBufferSize = 4096;

// Formats and offers one message. With a handle it reaches the handle's
// session callback and the log file; without one only the log file.
int logMessage(stsp_server_handle_s* handle, const char* function, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

int logSessionMessage(sts_session_def_v7_t* session, const char* function, int level, const char* tag,
                      const char* format, ...) __attribute__((format(printf, 5, 6)));

void logToHost(sts_session_def_v7_t* session, const char* function, int level, const char* tag,
               const char* text);
void logToFile(sts_session_def_v7_t* session, const char* function, int level, const char* tag,
               const char* text);

int openLogFile();
void closeLogFile();
// Builds the log file name into buffer (1024 bytes).
void makeLogFileName(char* buffer, size_t size);

// Process-wide log state. logThreshold starts at 0 and nothing raises it, so
// the file takes no line; tests may raise it to see the line format.
extern int logThreshold;
extern FILE* logFile;
// The directory of the log file; tests point it elsewhere.
extern std::string logDirectory;
