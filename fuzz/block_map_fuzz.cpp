// The block-map text of an image object: what reads as a map must be written
// back into a text that reads as the same map.
#include <string>

#include "BlockMap.h"
#include "fuzz_support.h"

using Qstr::Plugin::Common::BlockMap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Not terminated: the reader must keep within size.
    block_map_t map;
    uint32_t blockCount = 0;
    int modified = 0;
    if (BlockMap::buildBlockMap(reinterpret_cast<const char*>(data), size, map, blockCount, modified) != 0) {
        if (!map.empty()) fuzz::fail("a refused text leaves the map empty");
        return 0;
    }
    if (BlockMap::isBlockMapNormalized(map) != 0) fuzz::fail("a map read is normalised");

    std::string text;
    if (BlockMap::buildBlockMapBuf(map, text, blockCount) != 0) fuzz::fail("a map read can be written");
    block_map_t again;
    uint32_t blockCountAgain = 0;
    int modifiedAgain = 0;
    if (BlockMap::buildBlockMap(text.data(), text.size(), again, blockCountAgain, modifiedAgain) != 0) {
        fuzz::fail("a written map reads back");
    }
    if (again != map) fuzz::fail("a written map reads back into the same entries");
    if (blockCountAgain != blockCount) fuzz::fail("a written map reads back with the same block count");
    if (modifiedAgain != 0) fuzz::fail("a written map is in order");
    return 0;
}
