// What the owner of a transport hands it once, before its first request: the
// time-outs of every request and whether libcurl's own trace goes to the log.
#pragma once

struct CurlSettings {
    long connectTimeoutSeconds = 0;  // 0: libcurl's own default
    long timeoutSeconds = 0;         // of a whole attempt; 0: none
    bool traceLibcurl = false;
};
