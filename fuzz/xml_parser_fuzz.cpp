// The store's XML answers: any body through the parse and every reader, on a
// thread stack as small as a host's.
#include <string>
#include <vector>

#include "AtmosXmlParser.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The transport hands the parser a terminated text.
    const std::string body(reinterpret_cast<const char*>(data), size);
    fuzz::onSmallStack([&] {
        AtmosXmlParser parser;
        const int status = parser.parse(body.c_str());
        parser.getObjectId();
        std::vector<ObjectId> objects;
        if (parser.getObjectIdList(objects) != objects.size()) fuzz::fail("getObjectIdList answers the list's size");
        std::vector<std::string> names;
        if (parser.getLSUNameList(names) != names.size()) fuzz::fail("getLSUNameList answers the list's size");
        const int32_t code = parser.getErrorCode();
        const std::string message = parser.getErrorMessage();
        parser.getAtmosVersion();
        parser.getRootChildText("Message");
        const bool listing = parser.hasRootElement("ListObjectsResponse");
        // A refused body reads as an empty document.
        if (status != 0 && (code != 0 || message != "No error message found" || listing || !objects.empty() ||
                            !names.empty())) {
            fuzz::fail("a refused body reads as an empty document");
        }
    });
    return 0;
}
