// Reading images against the emulator: pieces, shared blocks, tagging
// formats, the read-ahead window, and random ranges against a model.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BlockMap.h"
#include "image_fixture.h"

using Qstr::Plugin::Common::BlockMap;

namespace imagetest {
namespace {

// The id is not set here. Reads of such an entry find the block by its name, and makeTarget fills
// the id in afterwards when a test wants it.
image_block_desc_s entry(const std::string& name, uint64_t imageOffset, uint64_t blockOffset, uint64_t length) {
    image_block_desc_s e;
    e.name = name;
    e.imageOffset = imageOffset;
    e.blockOffset = blockOffset;
    e.length = length;
    return e;
}

class ImageReadTest : public ImageTest {
protected:
    // Ranged reads of objects (lookups by tag not counted).
    uint64_t gets() { return server().requestCount("GET", "/rest/objects/*"); }

    // Compares only the end of each log line, so whatever stands before the message does not
    // matter. The length check comes first because compare would throw on a start position that
    // wrapped below zero.
    long countLogged(const std::string& suffix) const {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
        });
    }
};

TEST_F(ImageReadTest, DirectReadOfPartOfOneBlock) {
    makeImage("img", {{0, pattern(500, 1)}});
    stsp_image_handle_s* image = open("img", 1);
    ASSERT_NE(nullptr, image);
    // Clears what the setup and the open have counted, so the count below belongs to the read
    // alone.
    server().resetCounters();
    EXPECT_EQ(pattern(500, 1).substr(0, 200), read(image, 0, 200));
    EXPECT_EQ(1u, server().requestCount("GET", "/rest/objects/*"));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageReadTest, ReadAcrossBlocksAndPastTheEnd) {
    makeImage("img", {{0, pattern(100, 1)}, {100, pattern(100, 2)}, {200, pattern(100, 3)}});
    const std::string all = pattern(100, 1) + pattern(100, 2) + pattern(100, 3);
    stsp_image_handle_s* image = open("img", 1);
    ASSERT_NE(nullptr, image);
    // Bytes 50 to 250 take the last 50 bytes of the first block, the whole second block and the
    // first 50 bytes of the third.
    EXPECT_EQ(all.substr(50, 200), read(image, 50, 200));
    // Asks for 500 bytes where 50 are left: the answer is cut at the image's end, 300. The next
    // read starts beyond the end and gets nothing.
    EXPECT_EQ(all.substr(250), read(image, 250, 500));
    EXPECT_EQ("", read(image, 400, 10));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageReadTest, GapReadsAsZeros) {
    // No block covers bytes 100 to 300. The first read below enters and leaves that hole, the
    // second lies wholly inside it.
    makeImage("img", {{0, std::string(100, 'a')}, {300, std::string(100, 'b')}});
    stsp_image_handle_s* image = open("img", 1);
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(std::string(50, 'a') + std::string(200, '\0') + std::string(50, 'b'), read(image, 50, 300));
    EXPECT_EQ(std::string(100, '\0'), read(image, 150, 100));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageReadTest, SharedPiecesReadTheOwnersBlocksAndFillTagMap) {
    makeImage("A", {{0, pattern(100, 1)}, {100, pattern(100, 2)}});
    stsp_image_handle_s* writer = create("B");
    ASSERT_NE(nullptr, writer);
    ASSERT_EQ(0, write(writer, std::string(30, 'b'), 0));
    // The name points at block1 of image A. B's bytes 30 to 50 are that block's bytes 40 to 60,
    // which are A's own bytes 140 to 160.
    writer->blockMap.push_back(entry("#A/block1", 30, 40, 20));
    writer->blockMap.push_back(entry("#A/block0", 50, 0, 10));
    // The two entries were pushed straight into the map, past the write call, so the handle is
    // marked as changed by hand before the close that has to store them.
    writer->modified = 1;
    ASSERT_EQ(0, stspi_close_image(writer, 0, nullptr));

    stsp_image_handle_s* image = open("B", 1);
    ASSERT_NE(nullptr, image);
    // Drops the log lines of the setup, so that the line looked for below can only come from this
    // read.
    lines.clear();
    EXPECT_EQ(std::string(30, 'b') + pattern(100, 2).substr(40, 20) + pattern(100, 1).substr(0, 10),
              read(image, 0, 60));
    EXPECT_TRUE(logged("getBlockDataImageObjectID", "map contains image"));
    // Entries without ids are looked up by name; B's own block is read by its id.
    EXPECT_EQ((std::map<std::string, int>{{"A", TAG_NEW}}), image->tagMap);
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageReadTest, SharedPieceWithoutBlockNameIsRefused) {
    stsp_image_handle_s* writer = create("B");
    ASSERT_NE(nullptr, writer);
    // The name gives an image but no "/block" part, so there is no object that the ten bytes could
    // come from.
    writer->blockMap.push_back(entry("#A", 0, 0, 10));
    int status = 0;
    // Passes a status pointer because this read is meant to fail, and its code is checked on the
    // next line.
    read(writer, 0, 10, &status);
    EXPECT_EQ(2060022, status);
    EXPECT_TRUE(logged("stspi_read_image", "read buffer from image failed. leave."));
    // Takes back the changed mark, so that the close has no reason to store a map holding the bad
    // entry.
    writer->modified = 0;
    EXPECT_EQ(0, stspi_close_image(writer, 0, nullptr));
}

TEST_F(ImageReadTest, OldFormImageIsReadInTheOldFormat) {
    makeOldFormImage("old", {pattern(100, 1), pattern(100, 2)});
    stsp_image_handle_s* image = open("old", 1);
    ASSERT_NE(nullptr, image);
    // The format belongs to the handle: after the open the image is known as old while the client
    // still stands at the new one. The read is what moves the client, as the last format check in
    // this test shows.
    EXPECT_EQ(TAG_OLD, image->tagFormat);
    EXPECT_EQ(TAG_NEW, api().getTagFormat());
    lines.clear();
    EXPECT_EQ(pattern(100, 1) + pattern(100, 2), read(image, 0, 200));
    // Two blocks, two lines: the old format is chosen for each block's lookup, not once per read.
    EXPECT_EQ(2, countLogged("[getBlockDataImageObjectID]AtmosRestApi::TAG_OLD"));
    // The map stays empty because the blocks are the image's own; in the sharing test above it
    // gained an entry for the other image, A.
    EXPECT_TRUE(image->tagMap.empty());
    EXPECT_EQ(TAG_OLD, api().getTagFormat());
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageReadTest, BlockAddedToAnOldFormImageReadsBack) {
    makeOldFormImage("old", {pattern(100, 1)});
    stsp_image_handle_s* writer = open("old", 2);
    ASSERT_NE(nullptr, writer);
    ASSERT_EQ(0, write(writer, pattern(50, 2), 100));  // a new-form block
    ASSERT_EQ(0, stspi_close_image(writer, 0, nullptr));
    stsp_image_handle_s* image = open("old", 1);
    ASSERT_NE(nullptr, image);
    // One read has to cross from a block stored in the old form to one stored in the new form, at
    // byte 100.
    EXPECT_EQ(pattern(100, 1) + pattern(50, 2), read(image, 0, 150));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageReadTest, CreateFindsANewFormNameWhileTheClientIsAtTheOldFormat) {
    makeImage("img", {{0, pattern(10, 1)}});
    // Set only after makeImage, so the image itself is stored in the new form and the create has
    // to find it from the other format.
    api().setTagFormat(TAG_OLD);
    sts_image_def_v10_t def = definition("img");
    // Starts as a junk value that is not null, so the null check below proves that the refused
    // create clears the handle.
    stsp_image_handle_s* image = reinterpret_cast<stsp_image_handle_s*>(1);
    EXPECT_EQ(2060006, stspi_create_image_v10(&lsu, &def, 0, &image));
    EXPECT_EQ(nullptr, image);
    // Still a single block map: the refused create stored no second one. The client's format is
    // also back at, or still at, the old one afterwards.
    EXPECT_EQ(1u, countTagged("is_block_map/"));
    EXPECT_EQ(TAG_OLD, api().getTagFormat());
}

TEST_F(ImageReadTest, WindowServesSmallReadsAndRefillsWhereItEnds) {
    // The third argument is the size of the read-ahead window, 1000 bytes here; zero, as other
    // tests set it, makes reads go direct.
    setBuffering(0, 0, 1000);
    const std::string all = pattern(8000, 4);
    std::vector<std::pair<uint64_t, std::string>> writes;
    // Twelve writes: eleven of 700 bytes up to 7700, then the remaining 300. Block edges therefore
    // do not line up with the window's edges.
    for (uint64_t at = 0; at < all.size(); at += 700) writes.push_back({at, all.substr(at, 700)});
    makeImage("img", writes);
    stsp_image_handle_s* image = open("img", 1);
    ASSERT_NE(nullptr, image);

    server().resetCounters();
    EXPECT_EQ(all.substr(0, 100), read(image, 0, 100));
    EXPECT_EQ(2u, gets());  // the window 0-1000 covers block0 and block1
    server().resetCounters();
    EXPECT_EQ(all.substr(100, 100), read(image, 100, 100));
    // Bytes 100 to 200 already lie in the window that the first read fetched, so nothing is asked
    // of the server.
    EXPECT_EQ(0u, gets());

    // 10 bytes from the window, then a window of 1000 + 90 from 1000 on.
    EXPECT_EQ(all.substr(990, 100), read(image, 990, 100));
    // Matches the second window exactly, from 1000 to 2090, so it comes back whole although it is
    // longer than a fresh window of 1000.
    EXPECT_EQ(all.substr(1000, 1090), read(image, 1000, 1090));
    server().resetCounters();
    // The last byte of that window. That it costs no request shows that the window really reached
    // 2090, and not just 2000.
    EXPECT_EQ(all.substr(2089, 1), read(image, 2089, 1));
    EXPECT_EQ(0u, gets());

    // Wholly missed and longer than a fresh window: the fresh size comes back.
    lines.clear();
    uint64_t got = 0;
    std::string buffer(1500, '\0');
    // Calls the plug-in directly, as the returned count matters here: the status is 0 although
    // only 1000 of the 1500 bytes arrive, so a caller has to look at the count and ask again for
    // the rest.
    EXPECT_EQ(0, stspi_read_image(image, &buffer[0], 1500, 5000, &got));
    EXPECT_EQ(1000u, got);
    EXPECT_EQ(all.substr(5000, 1000), buffer.substr(0, 1000));
    EXPECT_TRUE(logged("readBufFromImage", "read image data from buffer manager incompletely(2060013)."));

    // The image ends inside the window.
    EXPECT_EQ(all.substr(7500), read(image, 7500, 800));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageReadTest, HandleOpenedForWritingReadsDirectly) {
    setBuffering(0, 0, 1000);
    makeImage("img", {{0, pattern(300, 1)}});
    stsp_image_handle_s* image = open("img", 2);
    ASSERT_NE(nullptr, image);
    // The window is configured, yet a handle opened with mode 2 does not use it; the read below
    // must still give the right bytes.
    EXPECT_FALSE(image->readBuffers.isReadEnabled());
    EXPECT_EQ(pattern(300, 1).substr(10, 20), read(image, 10, 20));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

// Random writes (appends, gaps, overwrites, across the end) into one image,
// then random reads, each compared with a byte model; buffered and direct.
TEST_F(ImageReadTest, RandomRangesReadBackAsWritten) {
    for (int buffered = 0; buffered < 2; ++buffered) {
        // A fixed seed per pass keeps a failure repeatable, and adding the pass number gives the
        // two passes different sequences.
        std::mt19937 random(20130606 + buffered);
        const std::string name = buffered ? "random_buffered" : "random_direct";
        setBuffering(buffered ? 3 : 0, buffered ? 256 : 0, buffered ? 700 : 0);
        std::string model;
        stsp_image_handle_s* image = create(name);
        ASSERT_NE(nullptr, image);
        for (int i = 0; i < 40; ++i) {
            // Reaches up to 299 bytes past the end, which gives overwrites, appends and gaps
            // alike. Adding 300 also keeps the divisor above zero while the model is still empty.
            uint64_t offset = random() % (model.size() + 300);
            uint64_t length = 1 + random() % 400;
            std::string data(length, '\0');
            for (char& c : data) c = static_cast<char>(random());
            ASSERT_EQ(0, write(image, data, offset)) << i;
            // Grows the model before replacing, since replace cannot start past the end. With 100
            // bytes held and 50 written at 250, the size becomes 300 and bytes 100 to 250 stay
            // zero, as a gap must read.
            if (model.size() < offset + length) model.resize(offset + length, '\0');
            model.replace(offset, length, data);
        }
        ASSERT_EQ(0, stspi_close_image(image, 0, nullptr));
        stsp_image_handle_s* reader = open(name, 1);
        ASSERT_NE(nullptr, reader);
        // Checks the size taken from the stored map before reading; if it were wrong, reads near
        // the end would fail for a less obvious reason.
        EXPECT_EQ(model.size(), BlockMap::imageSize(reader->blockMap));
        for (int i = 0; i < 60; ++i) {
            uint64_t offset = random() % (model.size() + 50);
            uint64_t length = 1 + random() % 900;
            // The guard is needed because substr throws when the offset is past the end. A length
            // that runs over the end is simply cut.
            std::string expected = offset < model.size() ? model.substr(offset, length) : "";
            uint64_t got = 0;
            std::string buffer(length, '\0');
            ASSERT_EQ(0, stspi_read_image(reader, &buffer[0], length, offset, &got)) << i;
            // A window read may stop at the window's end; the rest follows.
            while (got < expected.size() && buffered) {
                uint64_t more = 0;
                ASSERT_EQ(0, stspi_read_image(reader, &buffer[got], length - got, offset + got, &more));
                // Stops a loop that makes no progress. The shorter result then fails the
                // comparison below instead of hanging the test.
                if (more == 0) break;
                got += more;
            }
            EXPECT_EQ(expected, buffer.substr(0, got)) << name << " read " << i << " at " << offset;
        }
        EXPECT_EQ(0, stspi_close_image(reader, 0, nullptr));
    }
}

// ---------------------------------------------------------------- pieces of one block

// Pieces of a target image's map, each a range of one block of the image
// "src" (block -1: a gap of that many bytes), laid one after the other.
struct Piece {
    // Index into the source's blocks, which is also the number in the block's name; when it is
    // negative, blockOffset is not used.
    int block;
    uint64_t blockOffset;
    uint64_t length;
};

// Builds images whose maps point into another image's blocks, with full control over the order,
// overlap and holes of the pieces. makeSource has to run before makeTarget, which takes the block
// contents and ids that it collected.
class PieceReadTest : public ImageReadTest {
protected:
    // The source's blocks, one object each.
    void makeSource(const std::vector<std::string>& blocks) {
        source = blocks;
        std::vector<std::pair<uint64_t, std::string>> writes;
        uint64_t at = 0;
        for (const std::string& block : blocks) {
            writes.push_back({at, block});
            at += block.size();
        }
        makeImage("src", writes);
        stsp_image_handle_s* reader = open("src", 1);
        ASSERT_NE(nullptr, reader);
        ids.clear();
        // Collects the ids in map order. The blocks were written one after the other, so entry k
        // belongs to block k; the size check that follows would catch a block that had been split
        // or joined.
        for (const image_block_desc_s& e : reader->blockMap) ids.push_back(e.id);
        ASSERT_EQ(ids.size(), blocks.size());
        ASSERT_EQ(0, stspi_close_image(reader, 0, nullptr));
    }
    // A target whose stored map holds the pieces (with the blocks' ids, or
    // without them as maps stored before ids were kept); its bytes in model.
    void makeTarget(const std::string& name, const std::vector<Piece>& pieces, bool withIds, std::string& model) {
        stsp_image_handle_s* target = create(name);
        ASSERT_NE(nullptr, target);
        model.clear();
        for (const Piece& p : pieces) {
            // A gap makes no map entry. It only lengthens the model, and since the next entry
            // starts at the model's size, a hole is left in the image: pieces of 1000, a gap of
            // 500 and 1000 give entries at 0 and 1500.
            if (p.block < 0) {
                model.append(p.length, '\0');
                continue;
            }
            // The model's size is the piece's offset in the image, so the entry has to be made
            // before the piece's bytes are appended to the model.
            image_block_desc_s e = entry("#src/block" + std::to_string(p.block), model.size(), p.blockOffset, p.length);
            if (withIds) e.id = ids[static_cast<size_t>(p.block)];
            target->blockMap.push_back(e);
            model += source[static_cast<size_t>(p.block)].substr(p.blockOffset, p.length);
        }
        // The image ends with its last entry.
        model.resize(BlockMap::imageSize(target->blockMap));
        target->modified = 1;
        ASSERT_EQ(0, stspi_close_image(target, 0, nullptr));
    }
    std::string blockPath(int block) const { return "/rest/objects/" + ids[static_cast<size_t>(block)]; }

    // Both vectors use the block number as index: source[k] holds the bytes of block k, and ids[k]
    // the id of its object.
    std::vector<std::string> source;
    std::vector<std::string> ids;
};

std::vector<Piece> run(size_t n, const std::function<Piece(size_t)>& piece) {
    std::vector<Piece> pieces;
    for (size_t k = 0; k < n; ++k) pieces.push_back(piece(k));
    return pieces;
}

// Checks both the bytes and the number of object reads. Joining too little shows as extra
// requests, while joining wrongly shows as bytes in the wrong place.
TEST_F(PieceReadTest, PiecesOfOneBlockAreReadTogether) {
    const uint64_t kKiB = 1024;
    // The third block holds 5 MiB for the case that exceeds the bytes one read spreads; the first
    // two are enough for the others.
    makeSource({pattern(300000, 1), pattern(300000, 2), pattern(5 * 1024 * kKiB, 3)});
    // The field gets is the exact number of object reads expected for reading the whole target
    // once.
    struct Case {
        const char* what;
        std::vector<Piece> pieces;
        uint64_t gets;
    };
    // Holes of 1000 bytes are read through, so 100 pieces cost one request, while holes of 100 KiB
    // split three pieces into three. The limits on pieces and bytes concern reads that must be
    // spread: 9000 reversed pieces need two, yet 20000 that follow on in both block and image need
    // one.
    const Case cases[] = {
        {"side by side in the block and the image", run(100, [](size_t k) { return Piece{0, k * 1000, 1000}; }), 1},
        {"in the block's reverse order", run(100, [](size_t k) { return Piece{0, (99 - k) * 1000, 1000}; }), 1},
        {"two blocks in turn", run(100, [](size_t k) { return Piece{int(k % 2), (k / 2) * 1000, 1000}; }), 2},
        {"small holes in the block", run(100, [](size_t k) { return Piece{0, k * 2000, 1000}; }), 1},
        {"holes wider than a round trip is worth",
         run(3, [=](size_t k) { return Piece{0, k * (1000 + 100 * kKiB), 1000}; }), 3},
        {"the same bytes more than once", {{0, 0, 5000}, {0, 0, 5000}, {0, 2500, 5000}}, 1},
        {"gaps between the pieces", {{0, 0, 1000}, {-1, 0, 500}, {0, 1000, 1000}, {-1, 0, 300}, {0, 2000, 1000}}, 1},
        {"a piece of another block between two of one", {{0, 0, 1000}, {1, 0, 500}, {0, 1500, 1000}}, 2},
        {"more pieces than one read spreads", run(9000, [](size_t k) { return Piece{0, (8999 - k) * 10, 10}; }), 2},
        {"more bytes than one read spreads",
         run(5, [=](size_t k) { return Piece{2, (4 - k) * 1024 * kKiB, 1024 * kKiB}; }), 2},
        {"far more pieces side by side", run(20000, [](size_t k) { return Piece{1, k * 10, 10}; }), 1},
    };
    int n = 0;
    // The expected counts are the same both ways, because finding a block by its name is not
    // counted by gets().
    for (bool withIds : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (withIds ? "" : ", without ids"));
            // The counter runs on across both loops, so the 22 targets are named t0 to t21 and
            // none meets an existing name.
            const std::string name = "t" + std::to_string(n++);
            std::string model;
            makeTarget(name, c.pieces, withIds, model);
            stsp_image_handle_s* image = open(name, 1);
            ASSERT_NE(nullptr, image);
            server().resetCounters();
            // Compares inside EXPECT_TRUE so that a mismatch does not print megabytes of pattern
            // bytes.
            EXPECT_TRUE(read(image, 0, model.size()) == model);
            EXPECT_EQ(c.gets, gets());
            EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
        }
    }
}

// Random maps of pieces of three blocks (side by side, backwards, overlapping,
// far apart, with gaps), read back through random ranges, directly and
// through the window, byte for byte against the model.
TEST_F(PieceReadTest, RandomPieceMapsReadBackByteForByte) {
    makeSource({pattern(200000, 4), pattern(200000, 5), pattern(200000, 6)});
    for (unsigned seed : {11u, 12u, 13u, 14u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::vector<Piece> pieces;
        Piece last{0, 0, 0};
        for (int i = 0; i < 600; ++i) {
            // Out of ten values, 0 makes a gap, 1 to 5 go on side by side, 6 and 7 step backwards,
            // and 8 and 9 jump to a random place in a random block. Values 1 and 2 also keep the
            // piece to at most 40 bytes.
            const unsigned kind = random() % 10;
            Piece p{last.block, 0, 1 + random() % (kind < 3 ? 40 : 3000)};
            if (kind == 0) {
                // Leaves last as it was, so a piece after the gap can still go on in the block
                // where the piece before it ended.
                pieces.push_back(Piece{-1, 0, 1 + random() % 2000});
                continue;
            } else if (kind < 6) {
                p.blockOffset = last.blockOffset + last.length;  // side by side
            } else if (kind < 8) {
                // Ends where the last piece began: after one at 5000, a piece of 300 starts at
                // 4700. Near the block's start it is held at 0 and may overlap the last piece.
                p.blockOffset = last.blockOffset >= p.length ? last.blockOffset - p.length : 0;  // backwards
            } else {
                p.block = static_cast<int>(random() % 3);
                p.blockOffset = random() % 200000;
            }
            // Following on can reach the block's end at 200000. Starting again near the front
            // keeps the subtraction below from giving zero, so each piece has at least one byte.
            if (p.blockOffset >= 200000) p.blockOffset = random() % 1000;
            // Cuts a piece that would run over the block's end: 3000 bytes at 199000 become 1000.
            p.length = std::min<uint64_t>(p.length, 200000 - p.blockOffset);
            pieces.push_back(p);
            last = p;
        }
        std::string model;
        const std::string name = "random" + std::to_string(seed);
        // Seeds 12 and 14 store the block ids, 11 and 13 leave the blocks to be found by name.
        makeTarget(name, pieces, seed % 2 == 0, model);
        for (uint64_t window : {uint64_t(0), uint64_t(50000)}) {
            SCOPED_TRACE("window " + std::to_string(window));
            setBuffering(0, 0, window);
            stsp_image_handle_s* image = open(name, 1);
            ASSERT_NE(nullptr, image);
            for (int i = 0; i < 40; ++i) {
                const uint64_t offset = random() % (model.size() + 100);
                // Can be more than twice the window of 50000, so the windowed pass has to refill
                // within one range.
                const uint64_t length = 1 + random() % 120000;
                const std::string expected = offset < model.size() ? model.substr(offset, length) : "";
                // Filled with a byte other than zero, so a gap that the read reports but does not
                // write as zeros is noticed.
                std::string buffer(length, '\x5a');
                uint64_t got = 0;
                ASSERT_EQ(0, stspi_read_image(image, &buffer[0], length, offset, &got)) << i;
                // Only a windowed read may come back short. Without a window the single call has
                // to deliver the full range, which the size check after the loop enforces.
                while (window > 0 && got < expected.size()) {
                    uint64_t more = 0;
                    ASSERT_EQ(0, stspi_read_image(image, &buffer[got], length - got, offset + got, &more));
                    if (more == 0) break;
                    got += more;
                }
                ASSERT_EQ(expected.size(), got) << i;
                EXPECT_TRUE(expected == buffer.substr(0, got)) << "read " << i << " at " << offset << "+" << length;
            }
            EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
        }
        // Turns the window off again, so that the next seed's target is built under the same
        // settings as the first one's.
        setBuffering(0, 0, 0);
    }
}

// A read of pieces that fails answers the failure, and the bytes read are
// those of the pieces before the first one that failed; one that is dropped
// once is sent again alone.
TEST_F(PieceReadTest, FailedReadsOfJoinedPieces) {
    makeSource({pattern(20000, 7), pattern(20000, 8)});
    // One piece of block 1, then 50 pieces of block 0 in reverse order, then block 1 again: the
    // pieces that fail lie between two that can be read.
    std::vector<Piece> pieces{{1, 0, 100}};
    for (uint64_t k = 0; k < 50; ++k) pieces.push_back(Piece{0, (49 - k) * 100, 100});
    pieces.push_back(Piece{1, 5000, 100});
    std::string model;
    makeTarget("t", pieces, true, model);
    stsp_image_handle_s* image = open("t", 1);
    ASSERT_NE(nullptr, image);

    // A ranged read that the store refuses three times.
    server().injectFault(fault(atmossim::FaultKind::Status, "GET", blockPath(0), "", 404, 1003, 3));
    lines.clear();
    std::string buffer(model.size(), '\0');
    uint64_t got = 0;
    EXPECT_EQ(2060001, stspi_read_image(image, &buffer[0], buffer.size(), 0, &got));
    // Only the first piece counts. The last one comes from the healthy block too, but it lies
    // after the failed pieces, and the count has to describe an unbroken run from the start.
    EXPECT_EQ(100u, got);
    EXPECT_TRUE(buffer.substr(0, 100) == model.substr(0, 100));
    EXPECT_TRUE(logged("readBlockData", "atmos.readObject failed. leave."));
    EXPECT_TRUE(logged("readBufFromImage", "read block data failed. leave."));

    server().injectFault(fault(atmossim::FaultKind::Drop, "GET", blockPath(0), "", 0, 0, 1));
    server().resetCounters();
    EXPECT_TRUE(read(image, 0, model.size()) == model);
    // Two requests for block 0, the dropped one and its repeat, but one for block 1, whose pieces
    // at 0 and 5000 share a read that is not sent again.
    EXPECT_EQ(2u, server().requestCount("GET", blockPath(0)));
    EXPECT_EQ(1u, server().requestCount("GET", blockPath(1)));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

// A block object shorter than its pieces say answers fewer bytes than one
// read asked for: the read fails there, whether its bytes were to go straight
// into the host's buffer or to be spread, and hands on only what lies before.
TEST_F(PieceReadTest, ShortAnswerFailsTheRead) {
    makeSource({pattern(20000, 11), pattern(20000, 12)});
    ObjectId block0(ids[0]);
    uint64_t written = 0;
    // Replaces block 0 with its first 3000 bytes, while the pieces below name its bytes up to
    // 5000.
    ASSERT_EQ(0, api().replaceObject(block0, source[0].data(), 3000, &written));
    for (bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "spread" : "straight into the host's buffer");
        std::vector<Piece> pieces{{1, 0, 100}};
        // Forwards, the 50 pieces follow on in block and image alike; backwards, the same 5000
        // bytes have to be spread piece by piece. Both make one request of 5000 bytes.
        for (uint64_t k = 0; k < 50; ++k) pieces.push_back(Piece{0, (backwards ? 49 - k : k) * 100, 100});
        std::string model;
        const std::string name = backwards ? "backwards" : "forwards";
        makeTarget(name, pieces, true, model);
        stsp_image_handle_s* image = open(name, 1);
        ASSERT_NE(nullptr, image);
        lines.clear();
        std::string buffer(model.size(), '\0');
        uint64_t got = 0;
        EXPECT_EQ(2060022, stspi_read_image(image, &buffer[0], buffer.size(), 0, &got));
        // The 3000 bytes that did arrive are not reported; the count stops after the 100 bytes of
        // block 1.
        EXPECT_EQ(100u, got);
        EXPECT_TRUE(logged("readBlockData", "the buffer's read length is not equal to the requested length, "
                                            "requested length=5000 read length=3000"));
        EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
    }
}

// Without ids the blocks are looked up first; a block that is gone ends the
// read there, after the pieces before it were read.
TEST_F(PieceReadTest, MissingBlockEndsTheReadAfterThePiecesBeforeIt) {
    makeSource({pattern(20000, 9), pattern(20000, 10)});
    std::string model;
    // Block 0 is named both before and after the missing block 1, so the test can tell pieces
    // before the failure from those after it.
    makeTarget("t", {{0, 0, 300}, {0, 300, 300}, {1, 0, 100}, {0, 600, 100}}, false, model);
    ObjectId gone(ids[1]);
    ASSERT_EQ(0, api().deleteObject(gone));
    stsp_image_handle_s* image = open("t", 1);
    ASSERT_NE(nullptr, image);
    lines.clear();
    std::string buffer(model.size(), '\0');
    uint64_t got = 0;
    EXPECT_EQ(2060018, stspi_read_image(image, &buffer[0], buffer.size(), 0, &got));
    for (auto& c : server().counters()) printf("%s %s %s %llu\n", c.method.c_str(), c.path.c_str(), c.tag.c_str(), (unsigned long long)c.count);
    for (auto& l : lines) printf("%s\n", l.c_str());
    // The two pieces of 300 bytes. The last piece is not counted although its block still exists.
    EXPECT_EQ(600u, got);
    EXPECT_TRUE(buffer.substr(0, 600) == model.substr(0, 600));
    EXPECT_TRUE(logged("readBufFromImage", "getBlockDataImageObjectID  failed. leave."));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

// Pieces of many blocks: one read each, never more than eight in flight.
TEST_F(ImageReadTest, ReadsOfManyBlocksKeepEightInFlight) {
    std::vector<std::pair<uint64_t, std::string>> writes;
    std::string all;
    for (unsigned i = 0; i < 40; ++i) {
        // The offset is the size so far, so this has to come before the block is added to it; the
        // 40 blocks of 1000 bytes lie end to end.
        writes.push_back({all.size(), pattern(1000, i)});
        all += writes.back().second;
    }
    makeImage("img", writes);
    stsp_image_handle_s* image = open("img", 1);
    ASSERT_NE(nullptr, image);
    atmossim::Fault slow = fault(atmossim::FaultKind::Delay, "GET", "/rest/objects/*", "", 0, 0, 16);
    // Holds the first 16 reads for 100 ms each, so that they overlap. Without the delay a read
    // could finish before the next ones start, and the peak might stay below eight.
    slow.delayMs = 100;
    server().injectFault(slow);
    server().resetCounters();
    EXPECT_TRUE(read(image, 0, all.size()) == all);
    EXPECT_EQ(40u, gets());
    // An exact match checks both sides: the limit is kept, and it is also reached.
    EXPECT_EQ(8u, server().peakInFlight("GET"));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageReadTest, MissingArgumentsAreRefusedWithoutLogging) {
    makeImage("img", {{0, pattern(10, 1)}});
    stsp_image_handle_s* image = open("img", 1);
    ASSERT_NE(nullptr, image);
    lines.clear();
    char buffer[10];
    // A value that no call here should leave behind by chance; it is still 5 at the end, so the
    // refused calls did not touch the count.
    uint64_t got = 5;
    EXPECT_EQ(2060001, stspi_read_image(nullptr, buffer, 10, 0, &got));
    EXPECT_EQ(2060001, stspi_read_image(image, nullptr, 10, 0, &got));
    EXPECT_EQ(2060001, stspi_read_image(image, buffer, 10, 0, nullptr));
    EXPECT_EQ(5u, got);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

}  // namespace
}  // namespace imagetest
