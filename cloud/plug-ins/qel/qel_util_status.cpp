/*
 * Translates three kinds of result, a transport code, an HTTP status and the store's own error
 * code, into the STS status values. Each mapping is a pure switch without shared state, so they
 * can be called in any order. Values that a switch doesn't list end in its default: STS_ESYS for
 * the transport, STS_EINVAL for the other two.
 */
#include "qel_status_map.h"

#include "sts_status.h"

int mapCurlCode(int result) {
    // Numbers rather than CURLE_ names: only the transport includes libcurl,
    // and these values are fixed by libcurl's ABI.
    switch (result) {
        case 0:   // CURLE_OK
            return STS_EOK;
        case 5:   // CURLE_COULDNT_RESOLVE_PROXY
        case 6:   // CURLE_COULDNT_RESOLVE_HOST
        case 7:   // CURLE_COULDNT_CONNECT
        case 23:  // CURLE_WRITE_ERROR
        case 26:  // CURLE_READ_ERROR
        case 34:  // CURLE_HTTP_POST_ERROR
        case 35:  // CURLE_SSL_CONNECT_ERROR
        case 52:  // CURLE_GOT_NOTHING
        case 55:  // CURLE_SEND_ERROR
        case 56:  // CURLE_RECV_ERROR
            return STS_ENET;
        // Kept apart from the network group, so a caller that tests for STS_ENET does not match a
        // timeout.
        case 28:  // CURLE_OPERATION_TIMEDOUT
            return STS_EABORT;
        default:
            return STS_ESYS;
    }
}

int mapHttpStatus(long status) {
    // Everything below 400 counts as success, redirects and 0 included: 302 gives STS_EOK.
    if (status < 400) return STS_EOK;
    switch (status) {
        case 401:
        case 407:
            return STS_EAUTH;
        case 402:
        case 403:
        case 405:
        case 406:
            return STS_EACCESS;
        case 500:
        case 501:
        case 502:
        case 503:
            return STS_ESOFTWARE;
        // 404 ends here too and gives STS_EINVAL; "not found" comes from the store's code, as 1003
        // gives STS_ENOOBJ below.
        default:
            return STS_EINVAL;
    }
}

// Can differ from the HTTP mapping of the same answer: 403 alone is STS_EACCESS, but code 1032
// sent with it is STS_EAUTH.
int mapAtmosErrorCode(int code) {
    switch (code) {
        case 0:
            return STS_EOK;
        case 1001:
        case 1007:
        case 1013:
        case 1019:
        case 1024:
        case 1025:
        case 1026:
        case 1027:
        case 1028:
        case 1029:
            return STS_ESOFTWARE;
        case 1003:
        case 1005:
        case 1008:
            return STS_ENOOBJ;
        case 1006:
            return STS_EBUSY;
        case 1009:
            return STS_EACCESS;
        case 1015:
        case 1032:
        case 1033:
            return STS_EAUTH;
        case 1016:
            return STS_EEXIST;
        default:
            return STS_EINVAL;
    }
}
