// The response headers of one attempt as the transport collects them, and
// the object id of a create's "location", and the Content-Range of a read.
#include <string>

#include "AtmosRestHeader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AtmosRestHeader response(std::string(reinterpret_cast<const char*>(data), size));
    for (const char* name : {"location", "content-length", "content-type", "date", "x-emc-delta", "x-emc-token",
                             "x-emc-policy", "x-emc-meta", "x-emc-listable-meta"}) {
        response.getHeader(name);
    }
    response.getHeaderLines();
    response.readLocationId();
    ByteRange range(0, 0);
    uint64_t total = 0;
    bool known = false;
    if (ByteRange::parse(response.findHeader("content-range"), ' ', range, &total, &known) &&
        (range.last < range.first || (known && range.last >= total))) {
        fuzz::fail("a Content-Range read lies within its total");
    }
    return 0;
}
