// The response headers of one attempt as the transport collects them, and
// the object id of a create's "location".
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
    return 0;
}
