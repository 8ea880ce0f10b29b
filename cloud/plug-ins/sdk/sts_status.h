// Host status codes. Every plug-in operation answers one of these; 0 is success.
#pragma once

#define STS_EOK 0
#define STS_EINVAL 2060001       // invalid arguments
#define STS_ENOMEM 2060002       // memory allocation
#define STS_EBUSY 2060005        // object busy
#define STS_EEXIST 2060006       // object already exists
#define STS_EVERSION 2060008     // version mismatch
#define STS_ECLAIM 2060009       // name not claimed
#define STS_ENOTINIT 2060010     // not initialised
#define STS_ENOENT 2060013       // no more entries
#define STS_EABORT 2060014       // operation aborted
#define STS_ENOTSUP 2060016      // operation not supported
#define STS_ESYS 2060017         // system call failed
#define STS_ENOOBJ 2060018       // object not found
#define STS_ENET 2060019         // network error
#define STS_ESOFTWARE 2060022    // software error
#define STS_EAUTH 2060029        // authorisation failure
#define STS_ENOSPC 2060031       // out of space
#define STS_EACCESS 2060037      // access not allowed
