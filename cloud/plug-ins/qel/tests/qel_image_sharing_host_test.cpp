// Shared blocks through the loaded plug-in's tables: no block goes while an
// image that still exists may read it, inclusions take over bytes that wait
// in the write buffers, and deleting every image leaves no object behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/host_images.h"

namespace hosttest {
namespace {

class SharingHostTest : public OneLsuHostTest {
protected:
    // The smallest write buffer, so that a MiB of writes stores a block.
    void settings() override { configureBuffers(1, kMiB); }

    stsp_image_handle_s* create(const std::string& name) {
        stsp_image_handle_s* image = nullptr;
        EXPECT_EQ(createImage(lsu_.get(), name, &image), STS_EOK) << session.dump();
        return image;
    }
    stsp_image_handle_s* open(const std::string& name, int mode) {
        stsp_image_handle_s* image = nullptr;
        EXPECT_EQ(openImage(lsu_.get(), name, mode, &image), STS_EOK) << session.dump();
        return image;
    }
    std::string restore(const std::string& name, int* status = nullptr) {
        std::string out;
        int rc = restoreImage(lsu_.get(), name, out);
        if (status != nullptr) {
            *status = rc;
        } else {
            EXPECT_EQ(rc, STS_EOK) << name;
        }
        return out;
    }
    uint64_t include(stsp_image_handle_s* target, uint64_t at, stsp_image_handle_s* source, uint64_t from,
                     uint64_t length) {
        uint64_t included = 0;
        EXPECT_EQ(includeInImage(target, at, source, from, length, &included), STS_EOK);
        return included;
    }
};

// An image deleted while the owner of the blocks it shared is still open for
// writing: the owner's blocks stay, whether they were stored before the open
// or by the open handle itself.
TEST_F(SharingHostTest, BlocksOfAnOwnerStillOpenOutliveTheDeletionOfTheirSharer) {
    struct Case {
        const char* what;
        bool reopened;  // the owner was closed once and appended to through a second handle
    };
    for (const Case& c : {Case{"written by the open handle", false}, Case{"appended after a reopen", true}}) {
        SCOPED_TRACE(c.what);
        server().resetObjects();
        ASSERT_EQ(createAndCloseLsu(server_, "lsu1"), STS_EOK);
        const std::string first = pattern(kMiB, 1);
        const std::string second = pattern(kMiB, 2);
        stsp_image_handle_s* owner = create("S");
        ASSERT_EQ(writeImage(owner, first, 0), STS_EOK);  // fills the buffer: S:block0 is stored
        uint64_t shared = 0;
        if (c.reopened) {
            ASSERT_EQ(closeImage(owner), STS_EOK);
            owner = open("S", 2);
            ASSERT_EQ(writeImage(owner, second, kMiB), STS_EOK);
            shared = kMiB;
        }
        stsp_image_handle_s* sharer = create("U");
        EXPECT_EQ(include(sharer, 0, owner, shared, kMiB), kMiB);
        ASSERT_EQ(closeImage(sharer), STS_EOK);
        ASSERT_EQ(deleteImage(lsu_.get(), "U"), STS_EOK);
        ASSERT_EQ(closeImage(owner), STS_EOK);
        EXPECT_TRUE(restore("S") == (c.reopened ? first + second : first));
    }
}

// The inclusion takes over the buffered bytes it covers; the others are stored.
TEST_F(SharingHostTest, InclusionOverBufferedBytesTakesThemOver) {
    const std::string source = pattern(200, 3);
    stsp_image_handle_s* a = create("A");
    ASSERT_EQ(writeImage(a, source, 0), STS_EOK);
    ASSERT_EQ(closeImage(a), STS_EOK);

    struct Case {
        const char* what;
        uint64_t at, from, length;
    };
    const Case cases[] = {
        {"inside", 25, 10, 50},
        {"over the start", 0, 0, 30},
        {"over the end and beyond", 80, 0, 60},
        {"over all of it", 0, 100, 100},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "T" + std::to_string(n++);
        std::string expected = pattern(100, 4);
        stsp_image_handle_s* target = create(name);
        ASSERT_EQ(writeImage(target, expected, 0), STS_EOK);  // stays in the buffer
        stsp_image_handle_s* reader = open("A", 1);
        EXPECT_EQ(include(target, c.at, reader, c.from, c.length), c.length);
        ASSERT_EQ(closeImage(reader), STS_EOK);
        ASSERT_EQ(closeImage(target), STS_EOK) << session.dump();
        if (expected.size() < c.at + c.length) expected.resize(c.at + c.length, '\0');
        expected.replace(c.at, c.length, source.substr(c.from, c.length));
        EXPECT_TRUE(restore(name) == expected);
    }
}

// A map that stops naming another image's blocks, or its own, gives them up
// at the close: once every image is deleted, nothing but the LSU is left.
TEST_F(SharingHostTest, BlocksNoLongerNamedAreGivenUp) {
    const std::string a = pattern(300, 5);
    const std::string c = pattern(300, 6);
    for (const char* name : {"A", "C"}) {
        stsp_image_handle_s* image = create(name);
        ASSERT_EQ(writeImage(image, std::string(name) == "A" ? a : c, 0), STS_EOK);
        ASSERT_EQ(closeImage(image), STS_EOK);
    }
    // B shares A's bytes, then takes C's over the same range; D's own bytes
    // are covered whole by an inclusion.
    stsp_image_handle_s* b = create("B");
    stsp_image_handle_s* readerA = open("A", 1);
    EXPECT_EQ(include(b, 0, readerA, 0, 300), 300u);
    ASSERT_EQ(closeImage(b), STS_EOK);
    b = open("B", 2);
    stsp_image_handle_s* readerC = open("C", 1);
    EXPECT_EQ(include(b, 0, readerC, 0, 300), 300u);
    ASSERT_EQ(closeImage(b), STS_EOK);

    stsp_image_handle_s* d = create("D");
    ASSERT_EQ(writeImage(d, pattern(300, 7), 0), STS_EOK);
    ASSERT_EQ(closeImage(d), STS_EOK);
    d = open("D", 2);
    EXPECT_EQ(include(d, 0, readerA, 0, 300), 300u);
    ASSERT_EQ(closeImage(d), STS_EOK);
    ASSERT_EQ(closeImage(readerA), STS_EOK);
    ASSERT_EQ(closeImage(readerC), STS_EOK);

    EXPECT_TRUE(restore("B") == c);
    EXPECT_TRUE(restore("D") == a);
    for (const char* name : {"C", "A", "D", "B"}) {
        ASSERT_EQ(deleteImage(lsu_.get(), name), STS_EOK) << name;
    }
    const auto left = objectsBesideLsus();
    EXPECT_TRUE(left.empty()) << describeObjects(left);
}

// Bytes that another image, or another range of the same image, reads from a
// block are never rewritten in place: the writer's new bytes get a block of
// their own.
TEST_F(SharingHostTest, OverwritingSharedBytesLeavesTheirReadersAlone) {
    const std::string old = pattern(400, 8);
    const std::string fresh = pattern(100, 9);
    stsp_image_handle_s* a = create("A");
    ASSERT_EQ(writeImage(a, old, 0), STS_EOK);
    ASSERT_EQ(closeImage(a), STS_EOK);
    // B shares A's bytes 100 to 300; A's own bytes 0 to 100 reappear at 400.
    stsp_image_handle_s* reader = open("A", 1);
    stsp_image_handle_s* b = create("B");
    EXPECT_EQ(include(b, 0, reader, 100, 200), 200u);
    ASSERT_EQ(closeImage(b), STS_EOK);
    a = open("A", 2);
    EXPECT_EQ(include(a, 400, reader, 0, 100), 100u);
    ASSERT_EQ(closeImage(reader), STS_EOK);
    ASSERT_EQ(closeImage(a), STS_EOK);

    a = open("A", 2);
    ASSERT_EQ(writeImage(a, fresh, 150), STS_EOK);
    ASSERT_EQ(writeImage(a, fresh, 0), STS_EOK);
    ASSERT_EQ(closeImage(a), STS_EOK);
    std::string expected = old + old.substr(0, 100);
    expected.replace(150, 100, fresh);
    expected.replace(0, 100, fresh);
    EXPECT_TRUE(restore("A") == expected);
    EXPECT_TRUE(restore("B") == old.substr(100, 200));
    for (const char* name : {"A", "B"}) ASSERT_EQ(deleteImage(lsu_.get(), name), STS_EOK);
    const auto left = objectsBesideLsus();
    EXPECT_TRUE(left.empty()) << describeObjects(left);
}

// Inclusions of one block's bytes one after the other are one entry of the
// map, across a reopen too; the block is counted once per image that uses it,
// and goes with the last of them, whichever is deleted first.
TEST_F(SharingHostTest, InclusionsThatFollowOnAreOneEntry) {
    const uint64_t piece = 8000;
    const std::string bytes = pattern(100 * piece, 10);
    struct Case {
        const char* what;
        std::vector<std::string> deletions;
    };
    const Case cases[] = {{"the source deleted first", {"S", "T", "R"}}, {"the source deleted last", {"T", "R", "S"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server().resetObjects();
        ASSERT_EQ(createAndCloseLsu(server_, "lsu1"), STS_EOK);
        stsp_image_handle_s* owner = create("S");
        ASSERT_EQ(writeImage(owner, bytes, 0), STS_EOK);
        ASSERT_EQ(closeImage(owner), STS_EOK);  // one block
        stsp_image_handle_s* source = open("S", 1);
        stsp_image_handle_s* t = create("T");
        stsp_image_handle_s* r = create("R");
        for (uint64_t k = 0; k < 100; ++k) {
            EXPECT_EQ(include(t, k * piece, source, k * piece, piece), piece);
            if (k == 50) {
                ASSERT_EQ(closeImage(r), STS_EOK);
                r = open("R", 2);
            }
            EXPECT_EQ(include(r, k * piece, source, k * piece, piece), piece);
        }
        ASSERT_EQ(closeImage(source), STS_EOK);
        ASSERT_EQ(closeImage(t), STS_EOK);
        ASSERT_EQ(closeImage(r), STS_EOK);
        for (const char* name : {"T", "R"}) {
            SCOPED_TRACE(name);
            std::string map;
            for (const auto& object : objectsWith("image_name", name)) {
                std::string body;
                ASSERT_TRUE(server().objectData(object.id, &body));
                if (body.compare(0, 14, "qel-block-map ") == 0) map = body;
            }
            EXPECT_EQ(map.substr(0, 18), "qel-block-map 2 1 ");  // version 2, one entry
            std::string counts;
            for (const auto& object : server().dump()) {
                for (const auto& entry : object.metadata) {
                    const std::string pair = std::string("/S/") + name;  // referred, then referring
                    if (entry.listable && entry.name.size() > pair.size() &&
                        entry.name.compare(entry.name.size() - pair.size(), pair.size(), pair) == 0) {
                        ASSERT_TRUE(server().objectData(object.id, &counts));
                    }
                }
            }
            EXPECT_EQ(counts, "block0:1\n");
            server().resetCounters();
            EXPECT_TRUE(restore(name) == bytes);
            EXPECT_EQ(server().requestCount("GET", "/rest/objects/*"), 2u);  // the map, then the bytes
        }
        std::vector<std::string> left = {"S", "T", "R"};
        for (const std::string& name : c.deletions) {
            ASSERT_EQ(deleteImage(lsu_.get(), name), STS_EOK) << name;
            left.erase(std::find(left.begin(), left.end(), name));
            for (const std::string& other : left) EXPECT_TRUE(restore(other) == bytes) << name << " " << other;
        }
        const auto objects = objectsBesideLsus();
        EXPECT_TRUE(objects.empty()) << describeObjects(objects);
    }
}

// ---------------------------------------------------------------------------
// A randomized property test: images built by writes, overwrites and
// inclusions (chains, an image into itself, into images still open for
// writing), deleted in random order while others are open. After every step
// every closed image reads back as the model says; at the end nothing but
// the LSU object is left.

struct ModelImage {
    std::string bytes;          // the content; a gap reads as zeros
    std::vector<bool> defined;  // written or included, not a gap
    std::vector<bool> shared;   // put there by an inclusion (writes avoid them)
    std::string storedBytes;    // as the last close stored them
    std::vector<bool> storedDefined;
    stsp_image_handle_s* writer = nullptr;
    bool closedOnce = false;

    void grow(uint64_t size) {
        if (bytes.size() >= size) return;
        bytes.resize(size, '\0');
        defined.resize(size, false);
        shared.resize(size, false);
    }
    // What a read gives: up to the last byte that is not a gap.
    std::string readable() const {
        uint64_t end = defined.size();
        while (end > 0 && !defined[end - 1]) --end;
        return bytes.substr(0, end);
    }
    void stored() {
        storedBytes = readable();
        storedDefined.assign(defined.begin(), defined.begin() + storedBytes.size());
    }
};

struct Inclusion {
    std::string target, source;
    uint64_t from = 0, at = 0, length = 0;
};

class SharingModel {
public:
    SharingModel(SharingHostTest* test, unsigned seed) : test_(test), random_(seed), seed_(seed) {}

    std::string where(int step) const { return "seed " + std::to_string(seed_) + " step " + std::to_string(step); }

    std::mt19937& random() { return random_; }
    uint64_t below(uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(random_); }

    std::map<std::string, ModelImage> images;
    Inclusion lastInclusion;
    int made = 0;
    std::string trace;  // the steps so far, shown with a failure
    void note(int step, const std::string& what) { trace += std::to_string(step) + ": " + what + "\n"; }

private:
    SharingHostTest* test_;
    std::mt19937 random_;
    unsigned seed_;
};

class SharingPropertyTest : public SharingHostTest {
protected:
    void run(unsigned seed, int steps);

    // Every image that is not open for writing reads back as the model says.
    void checkAll(SharingModel& model, int step) {
        for (const auto& entry : model.images) {
            if (entry.second.writer != nullptr || !entry.second.closedOnce) continue;
            int status = 0;
            const std::string got = restore(entry.first, &status);
            ASSERT_EQ(status, STS_EOK) << model.where(step) << " image " << entry.first << "\n" << session.dump();
            const std::string expected = entry.second.readable();
            size_t first = 0;
            while (first < std::min(got.size(), expected.size()) && got[first] == expected[first]) ++first;
            ASSERT_TRUE(got == expected) << model.where(step) << " image " << entry.first << " differs ("
                                         << got.size() << " against " << expected.size() << " bytes, from byte "
                                         << first << ")\n"
                                         << model.trace;
        }
    }
};

void SharingPropertyTest::run(unsigned seed, int steps) {
    SharingModel model(this, seed);
    for (int step = 0; step < steps; ++step) {
        // Open writers, closed images (candidates for reading and deleting).
        std::vector<std::string> writers, closed;
        for (const auto& entry : model.images) {
            (entry.second.writer != nullptr ? writers : closed).push_back(entry.first);
        }
        const uint64_t what = model.below(100);
        if (what < 12 || model.images.size() < 2) {
            const std::string name = "img" + std::to_string(model.made++);
            ModelImage image;
            model.note(step, "create " + name);
            image.writer = create(name);
            ASSERT_NE(image.writer, nullptr) << model.where(step);
            model.images[name] = image;
        } else if (what < 40 && !writers.empty()) {
            // A write at the end, past it (a gap), or over own bytes, never
            // over bytes that an inclusion put there.
            const std::string name = writers[model.below(writers.size())];
            ModelImage& image = model.images[name];
            const uint64_t size = image.readable().size();
            const uint64_t length = 1 + model.below(700);
            uint64_t at = size;
            const uint64_t kind = model.below(3);
            if (kind == 1) at = size + model.below(300);
            if (kind == 2 && size > 0) at = model.below(size);
            bool overShared = false;
            for (uint64_t i = at; i < std::min<uint64_t>(size, at + length); ++i) overShared |= image.shared[i];
            if (overShared) continue;
            const std::string data = pattern(length, seed * 1000 + step);
            model.note(step, "write " + name + " " + std::to_string(length) + " at " + std::to_string(at));
            ASSERT_EQ(writeImage(image.writer, data, at), STS_EOK) << model.where(step) << "\n" << session.dump();
            image.grow(at + length);
            image.bytes.replace(at, length, data);
            for (uint64_t i = at; i < at + length; ++i) image.defined[i] = true;
        } else if (what < 65 && !writers.empty() && !closed.empty()) {
            // An inclusion from a closed image (perhaps a chain, perhaps the
            // target's own stored state) into an image open for writing.
            std::string targetName = writers[model.below(writers.size())];
            std::vector<std::string> sources = closed;
            if (model.images[targetName].closedOnce) sources.push_back(targetName);
            std::string sourceName = sources[model.below(sources.size())];
            // Now and then the bytes that follow the last inclusion, where
            // the last one ended: the map keeps such runs as one entry.
            Inclusion& last = model.lastInclusion;
            const bool goesOn = !last.target.empty() && model.below(3) == 0 &&
                                std::find(writers.begin(), writers.end(), last.target) != writers.end() &&
                                std::find(closed.begin(), closed.end(), last.source) != closed.end() &&
                                last.from + last.length < model.images.at(last.source).storedBytes.size();
            if (goesOn) {
                targetName = last.target;
                sourceName = last.source;
            }
            ModelImage& target = model.images[targetName];
            const ModelImage& source = model.images[sourceName];
            const std::string& stored = source.storedBytes;
            if (stored.empty()) continue;
            const uint64_t from = goesOn ? last.from + last.length : model.below(stored.size());
            const uint64_t length = 1 + model.below(stored.size() + 100 - from);
            const uint64_t at = goesOn ? last.at + last.length : model.below(target.readable().size() + 200);
            last = Inclusion{targetName, sourceName, from, at, length};
            model.note(step, "include " + sourceName + "[" + std::to_string(from) + "+" + std::to_string(length) +
                                 "] into " + targetName + " at " + std::to_string(at));
            stsp_image_handle_s* reader = open(sourceName, 1);
            ASSERT_NE(reader, nullptr) << model.where(step);
            uint64_t included = 0;
            ASSERT_EQ(includeInImage(target.writer, at, reader, from, length, &included), STS_EOK)
                << model.where(step);
            ASSERT_EQ(closeImage(reader), STS_EOK) << model.where(step);
            // Gaps of the source and what lies beyond its end take nothing
            // over: the target keeps its own bytes there.
            uint64_t expected = 0;
            for (uint64_t i = 0; i < length && from + i < stored.size(); ++i) {
                if (!source.storedDefined[from + i]) continue;
                target.grow(at + i + 1);
                target.bytes[at + i] = stored[from + i];
                target.defined[at + i] = true;
                target.shared[at + i] = true;
                ++expected;
            }
            ASSERT_EQ(included, expected) << model.where(step);
        } else if (what < 80 && !writers.empty()) {
            const std::string name = writers[model.below(writers.size())];
            model.note(step, "close " + name);
            ModelImage& image = model.images[name];
            ASSERT_EQ(closeImage(image.writer), STS_EOK) << model.where(step) << "\n" << session.dump();
            image.writer = nullptr;
            image.closedOnce = true;
            image.stored();
        } else if (what < 88 && !closed.empty()) {
            const std::string name = closed[model.below(closed.size())];
            ModelImage& image = model.images[name];
            model.note(step, "reopen " + name);
            image.writer = open(name, 2);
            ASSERT_NE(image.writer, nullptr) << model.where(step);
        } else if (!closed.empty()) {
            const std::string name = closed[model.below(closed.size())];
            model.note(step, "delete " + name);
            ASSERT_EQ(deleteImage(lsu_.get(), name), STS_EOK) << model.where(step) << "\n" << session.dump();
            model.images.erase(name);
        }
        session.clear();
        checkAll(model, step);
        if (HasFatalFailure()) return;
    }
    for (auto& entry : model.images) {
        if (entry.second.writer != nullptr) {
            model.note(steps, "close " + entry.first);
            ASSERT_EQ(closeImage(entry.second.writer), STS_EOK) << model.where(steps);
            entry.second.writer = nullptr;
            entry.second.closedOnce = true;
            entry.second.stored();
        }
    }
    checkAll(model, steps);
    std::vector<std::string> names;
    for (const auto& entry : model.images) names.push_back(entry.first);
    std::shuffle(names.begin(), names.end(), model.random());
    for (const std::string& name : names) {
        ASSERT_EQ(deleteImage(lsu_.get(), name), STS_EOK) << model.where(steps) << " deleting " << name;
        model.images.erase(name);
        checkAll(model, steps);
    }
    const auto left = objectsBesideLsus();
    EXPECT_TRUE(left.empty()) << model.where(steps) << "\n" << describeObjects(left) << model.trace;
}

TEST_F(SharingPropertyTest, EveryImageReadsBackAndNothingIsLeft) {
    // QEL_SHARING_SEEDS=N runs more seeds; QEL_SHARING_FIRST=S starts at seed S.
    const char* more = std::getenv("QEL_SHARING_SEEDS");
    const char* from = std::getenv("QEL_SHARING_FIRST");
    const unsigned seeds = more != nullptr ? static_cast<unsigned>(std::atoi(more)) : 4;
    const unsigned first = from != nullptr ? static_cast<unsigned>(std::atoi(from)) : 1;
    for (unsigned seed = first; seed < first + seeds; ++seed) {
        server().resetObjects();
        ASSERT_EQ(createAndCloseLsu(server_, "lsu1"), STS_EOK);
        run(seed, 60);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace hosttest
