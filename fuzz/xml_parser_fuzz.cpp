// The store's XML answers: any body through the parse and every reader, and
// through the streaming reader of listing pages, on a thread stack as small as
// a host's.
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
        // The streaming reader of listing pages: what it takes is a
        // well-formed listing, with no more objects than asked for.
        ListingReader page;
        const size_t most = size % 4;
        if (page.parse(body, most) == 0) {
            if (page.entries().size() > most) fuzz::fail("a page holds no more objects than asked for");
            // The document reader takes Objects at any depth, the stream
            // only those of the root.
            if (status == 0 && (!listing || page.entries().size() > objects.size())) {
                fuzz::fail("a page that streams is a listing whose objects the document holds");
            }
            std::vector<ObjectId> listed;
            page.appendObjects(listed, true);
        } else if (!page.entries().empty()) {
            fuzz::fail("a refused page holds no object");
        }
    });
    return 0;
}
