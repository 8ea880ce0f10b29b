// Shared by the transport tests: a server handle whose session collects every
// log line, with the settings a server open hands its transport, and a
// recorder of the waits between attempts.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CurlSettings.h"
#include "platform.h"
#include "qel_server_handle.h"
#include "sts_session.h"

namespace curltest {

struct LogLine {
    int level;
    std::string function;
    std::string text;
};

class LogCapture {
public:
    LogCapture() {
        std::memset(&session, 0, sizeof session);
        session.sd_log_func = &LogCapture::callback;
        session.sd_log_context = this;
        session.sd_log_mask = STS_LOGMASK_DEBUG | STS_LOGMASK_INFO | STS_LOGMASK_WARN | STS_LOGMASK_ERROR;
        owner.session = &session;
        owner.logTag = "qel:[test]";
        settings.connectTimeoutSeconds = 30;
        settings.timeoutSeconds = 30;
    }

    // Lines of one function with exactly this text.
    int count(const std::string& function, const std::string& text) const {
        int n = 0;
        for (const LogLine& l : lines)
            if (l.function == function && l.text == text) ++n;
        return n;
    }
    // Lines of one function whose text starts with prefix.
    std::vector<LogLine> withPrefix(const std::string& function, const std::string& prefix) const {
        std::vector<LogLine> out;
        for (const LogLine& l : lines)
            if (l.function == function && l.text.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
        return out;
    }
    bool anyContains(const std::string& needle) const {
        for (const LogLine& l : lines)
            if (l.text.find(needle) != std::string::npos) return true;
        return false;
    }
    const LogLine* find(const std::string& function, const std::string& text) const {
        for (const LogLine& l : lines)
            if (l.function == function && l.text == text) return &l;
        return nullptr;
    }

    sts_session_def_v7_t session;
    stsp_server_handle_s owner;
    CurlSettings settings;
    std::vector<LogLine> lines;

private:
    static int callback(void* context, const char* text, int32_t level) {
        auto* self = static_cast<LogCapture*>(context);
        // "tag: [function]text"
        std::string all = text;
        LogLine line{level, "", all};
        size_t open = all.find(": [");
        size_t close = open == std::string::npos ? open : all.find(']', open + 3);
        if (close != std::string::npos) {
            line.function = all.substr(open + 3, close - open - 3);
            line.text = all.substr(close + 1);
        }
        self->lines.push_back(line);
        return 0;
    }
};

// Records the waits (in seconds) instead of sleeping, for the life of the object.
class SleepRecorder {
public:
    SleepRecorder() {
        platform::setSleepHook([this](uint32_t ms) {
            seconds.push_back(ms / 1000);
            if (onSleep) onSleep();
        });
    }
    ~SleepRecorder() { platform::setSleepHook(nullptr); }
    std::vector<uint32_t> seconds;
    std::function<void()> onSleep;
};

}  // namespace curltest
