// A randomized model of backups under store faults, through the loaded
// plug-in's tables against the emulator. Images are made in write passes
// (create and write at random ranges, or reopen and append, either with
// ranges included from complete images), and deleted and made again under
// the same name; before a step a fault may be set for one of its requests
// (statuses, drops, applies without an answer, cut answers, late applies,
// refused deletes). After every step each image whose last pass answered 0
// restores to bytes the model allows, the image list names what exists once,
// and a step without a fault succeeds. A call that answered a failure may
// leave its image incomplete, never wrong: the model lets each byte a failed
// pass wrote read as before or as written, until a later pass that answers 0.
// In the end, once every image is deleted, only the LSU object remains.
// Run in every listing order; QEL_MODEL_SEEDS=N runs N seeds per order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CurlRequest.h"
#include "support/host_faults.h"

namespace hosttest {
namespace {

using atmossim::Fault;
using atmossim::FaultKind;
using atmossim::ListOrder;

// A byte that no block holds: it reads as zero.
constexpr char16_t kGap = 256;
constexpr int kNames = 4;
constexpr int kSteps = 40;
constexpr unsigned kDefaultSeeds = 2;
// Create passes write below this offset; writes take up to kLongestWrite bytes.
constexpr uint64_t kSpan = 48 * 1024;
constexpr uint64_t kLongestWrite = 12 * 1024;
// The time-out of the server handle on which requests are applied late.
constexpr uint32_t kImpatientSeconds = 1;
constexpr int kLateMs = 1500;

// What the store may hold for one image name.
struct ModelImage {
    enum State {
        kAbsent,
        kComplete,    // its last pass answered 0
        kIncomplete,  // it exists, its last pass failed
        kUnknown,     // a create or a deletion failed: it may or may not exist
    };
    State state = kAbsent;
    // Per byte every value it may read as (kGap: zero, no block holds it).
    std::vector<std::u16string> bytes;
    std::set<uint64_t> sizes{0};

    uint64_t largestSize() const { return *sizes.rbegin(); }
    uint64_t smallestSize() const { return *sizes.begin(); }
    const std::u16string& valuesAt(uint64_t p) const {
        static const std::u16string gap(1, kGap);
        return p < bytes.size() ? bytes[p] : gap;
    }
    std::u16string& slot(uint64_t p) {
        if (p >= bytes.size()) bytes.resize(p + 1, std::u16string(1, kGap));
        return bytes[p];
    }
    void clear() {
        state = kAbsent;
        bytes.clear();
        sizes = {0};
    }
};

// What one call of a pass asked to hold from offset on.
struct Change {
    uint64_t offset = 0;
    std::vector<std::u16string> values;
    uint64_t end() const { return offset + values.size(); }
};

bool allows(const std::u16string& values, unsigned char byte) {
    for (char16_t v : values) {
        if (v == byte || (v == kGap && byte == 0)) return true;
    }
    return false;
}

// A pass that answered 0 stored its changes over one of the states the image
// may have been in; a failed one may have stored any of them, or none.
void settle(ModelImage& image, const std::vector<Change>& changes, bool ok) {
    std::set<uint64_t> sizes = ok ? std::set<uint64_t>() : image.sizes;
    uint64_t end = 0;
    for (const Change& change : changes) {
        for (size_t i = 0; i < change.values.size(); ++i) {
            std::u16string& held = image.slot(change.offset + i);
            if (ok) {
                held = change.values[i];
                continue;
            }
            for (char16_t v : change.values[i]) {
                if (held.find(v) == std::u16string::npos) held += v;
            }
        }
        end = std::max(end, change.end());
        if (!ok) {
            for (uint64_t size : image.sizes) sizes.insert(std::max(size, change.end()));
        }
    }
    if (ok) {
        for (uint64_t size : image.sizes) sizes.insert(std::max(size, end));
    }
    image.sizes = sizes;
}

class ImageFaultsModelTest : public StoreFaultsTest {
protected:
    void TearDown() override {
        closeServers();
        StoreFaultsTest::TearDown();
    }

    void closeServers() {
        for (stsp_server_handle_s** handle : {&patient_, &impatient_}) {
            if (*handle != nullptr) {
                EXPECT_EQ(closeServer(*handle), STS_EOK);
            }
            *handle = nullptr;
        }
    }

    // A fresh store with the LSU, one server handle with the default
    // time-out and one whose requests give up after kImpatientSeconds.
    void begin(ListOrder order, unsigned seed) {
        closeServers();
        server().clearFaults();
        server().resetObjects();
        server().setListOrder(order, seed);
        configureBuffers(1, kMiB, 0, kImpatientSeconds);
        impatient_ = openEmulator();
        configureBuffers(1, kMiB);
        patient_ = openWithLsu("lsu1");
        ASSERT_NE(impatient_, nullptr);
        ASSERT_NE(patient_, nullptr);
        random_.seed(seed * 7919u + static_cast<unsigned>(order));
        order_ = order;
        seed_ = seed;
        history_.clear();
        for (int i = 0; i < kNames; ++i) images_["img" + std::to_string(i)] = ModelImage();
    }

    uint64_t below(uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(random_); }

    std::string where(int step) const {
        std::string text = std::string("order ") + orderName(order_) + " seed " + std::to_string(seed_) + " step " +
                           std::to_string(step) + "\n";
        for (const std::string& line : history_) text += "  " + line + "\n";
        return text;
    }
    void note(int step, const std::string& text) { history_.push_back(std::to_string(step) + ": " + text); }

    // A fault for one request of the next step, and its description. A late
    // apply is set only when the step runs on the impatient handle.
    std::string injectFault(bool late, int* delayMs) {
        *delayMs = 0;
        static const char* const kMethods[] = {"", "GET", "PUT", "POST", "DELETE"};
        Fault f = fault(FaultKind::Status, kMethods[below(5)], "/rest/objects*", "", 1, static_cast<int>(below(10)));
        // Half of the retried faults outlast their class's budget.
        auto count = [this](int budget) { return below(2) == 0 ? budget : 1 + static_cast<int>(below(budget)); };
        std::string text;
        if (late) {
            // Not a PUT: a write that the store applies after the client gave
            // up on it and sent it again can land over a later write of the
            // same range, which no client can order.
            static const char* const kLateMethods[] = {"GET", "POST", "DELETE"};
            f.method = kLateMethods[below(3)];
            f.kind = FaultKind::Delay;
            f.delayMs = kLateMs;
            *delayMs = kLateMs;
            text = "applied late";
        } else {
            switch (below(7)) {
                case 0:
                    f.httpStatus = 500;
                    f.atmosCode = 1001;
                    f.count = count(CurlRequest::kServerErrorBudget);
                    text = "server error";
                    break;
                case 1:
                    f.httpStatus = 403;
                    f.count = count(CurlRequest::kRefusedBudget);
                    text = "refused";
                    break;
                case 2:
                    f.kind = FaultKind::Drop;
                    f.count = count(CurlRequest::kNetworkBudget);
                    text = "dropped";
                    break;
                case 3:
                    f.kind = FaultKind::ApplyDrop;
                    f.count = 1 + static_cast<int>(below(2));
                    text = "applied, answer dropped";
                    break;
                case 4:
                    f.kind = FaultKind::Cut;
                    f.count = 1 + static_cast<int>(below(2));
                    text = "answer cut";
                    break;
                case 5:
                    f.kind = FaultKind::NotXml;
                    f.httpStatus = 500;
                    f.count = count(CurlRequest::kServerErrorBudget);
                    text = "server error, no XML";
                    break;
                default:
                    f.method = "DELETE";
                    f.httpStatus = 403;
                    f.count = count(CurlRequest::kRefusedBudget);
                    text = "delete refused";
                    break;
            }
        }
        server().injectFault(f);
        return text + " (" + (f.method.empty() ? std::string("any") : f.method) + ", skip " +
               std::to_string(f.skip) + ", count " + std::to_string(f.count) + ")";
    }

    // One write pass; whether every call answered 0.
    bool writePass(const stsp_lsu* lsu, const std::string& name, int step) {
        ModelImage& image = images_[name];
        const bool create = image.state == ModelImage::kAbsent;
        stsp_image_handle_s* handle = nullptr;
        int status = create ? createImage(lsu, name, &handle) : openImage(lsu, name, 2, &handle);
        if (status != STS_EOK) {
            note(step, std::string(create ? "create" : "open") + " answered " + std::to_string(status));
            if (create) image.state = ModelImage::kUnknown;
            return false;
        }
        std::vector<Change> changes;
        bool ok = true;
        const uint64_t end = image.largestSize();
        const int writes = 1 + static_cast<int>(below(4));
        for (int w = 0; w < writes && ok; ++w) {
            const uint64_t length = 1 + below(kLongestWrite);
            uint64_t at = create ? below(kSpan) : end + (below(3) == 0 ? below(3000) : 0);
            if (!create && !changes.empty()) at = std::max(at, changes.back().end());
            const std::string data = pattern(length, seed_ * 100000 + step * 10 + w);
            Change change;
            change.offset = at;
            for (char c : data) change.values.push_back(std::u16string(1, static_cast<unsigned char>(c)));
            changes.push_back(change);
            status = writeImage(handle, data, at);
            note(step, "write " + std::to_string(length) + " at " + std::to_string(at) + ": " + std::to_string(status));
            ok = status == STS_EOK;
        }
        if (ok && below(5) < 2) ok = includePass(lsu, name, handle, create, changes, step);
        status = closeImage(handle, static_cast<int32_t>(below(2)));
        note(step, "close: " + std::to_string(status));
        ok = ok && status == STS_EOK;
        settle(image, changes, ok);
        image.state = ok ? ModelImage::kComplete : ModelImage::kIncomplete;
        return ok;
    }

    // An inclusion from a complete image (for a reopened one, perhaps its own
    // stored state) of a range that holds bytes in every state the model
    // allows; true when it answered 0 or none was made.
    bool includePass(const stsp_lsu* lsu, const std::string& name, stsp_image_handle_s* target, bool create,
                     std::vector<Change>& changes, int step) {
        std::vector<std::string> sources;
        for (const auto& entry : images_) {
            if (entry.second.state == ModelImage::kComplete && (entry.first != name || !create)) {
                sources.push_back(entry.first);
            }
        }
        if (sources.empty()) return true;
        const std::string sourceName = sources[below(sources.size())];
        const ModelImage& source = images_[sourceName];
        const uint64_t size = source.smallestSize();
        if (size == 0) return true;
        const uint64_t from = below(size);
        const uint64_t longest = 1 + below(kLongestWrite);
        Change change;
        for (uint64_t p = from; p < size && change.values.size() < longest; ++p) {
            const std::u16string& values = source.valuesAt(p);
            if (values.find(kGap) != std::u16string::npos) break;
            change.values.push_back(values);
        }
        if (change.values.empty()) return true;
        uint64_t at = create ? below(kSpan) : images_[name].largestSize() + below(2000);
        if (!create && !changes.empty()) at = std::max(at, changes.back().end());
        change.offset = at;
        stsp_image_handle_s* reader = nullptr;
        int status = openImage(lsu, sourceName, 1, &reader);
        if (status != STS_EOK) {
            note(step, "open " + sourceName + " for reading: " + std::to_string(status));
            return false;
        }
        changes.push_back(change);
        uint64_t included = 0;
        status = includeInImage(target, at, reader, from, change.values.size(), &included);
        note(step, "include " + sourceName + "[" + std::to_string(from) + "+" + std::to_string(change.values.size()) +
                       "] at " + std::to_string(at) + ": " + std::to_string(status));
        closeImage(reader);
        if (status == STS_EOK) {
            EXPECT_EQ(included, change.values.size()) << where(step);
        }
        return status == STS_EOK;
    }

    // A deletion; whether it answered 0 (or found the image gone after a
    // failure that left it unknown).
    bool deletePass(const stsp_lsu* lsu, const std::string& name, int step) {
        ModelImage& image = images_[name];
        const int status = deleteImage(lsu, name);
        note(step, "delete " + name + ": " + std::to_string(status));
        const bool done = status == STS_EOK || (status == STS_ENOENT && image.state == ModelImage::kUnknown);
        if (done) {
            image.clear();
        } else {
            image.state = ModelImage::kUnknown;
        }
        return done;
    }

    // Every image the model calls complete restores to bytes it allows, the
    // list names what exists once and nothing else, and deleted names are gone.
    void check(const stsp_lsu* lsu, int step) {
        int listed = STS_EOK;
        const std::vector<std::string> names = listImages(lsu, &listed);
        ASSERT_EQ(listed, STS_EOK) << where(step) << session.dump();
        for (const std::string& listedName : names) {
            ASSERT_TRUE(images_.count(listedName)) << where(step) << "listed: " << listedName;
        }
        for (const auto& entry : images_) {
            const std::string& name = entry.first;
            const ModelImage& image = entry.second;
            const size_t times = static_cast<size_t>(std::count(names.begin(), names.end(), name));
            switch (image.state) {
                case ModelImage::kAbsent: {
                    ASSERT_EQ(times, 0u) << where(step) << name << " is listed after its deletion";
                    std::unique_ptr<sts_image_info_v10_t> info(new sts_image_info_v10_t());
                    ASSERT_NE(describeImage(lsu, name, info.get()), STS_EOK) << where(step) << name << " stays";
                    break;
                }
                case ModelImage::kUnknown:
                    ASSERT_LE(times, 1u) << where(step) << name << " is listed " << times << " times";
                    break;
                case ModelImage::kIncomplete:
                    ASSERT_EQ(times, 1u) << where(step) << name << " is listed " << times << " times";
                    break;
                case ModelImage::kComplete: {
                    ASSERT_EQ(times, 1u) << where(step) << name << " is listed " << times << " times";
                    std::string restored;
                    const uint64_t chunk = below(2) == 0 ? kMiB : 1 + below(20000);
                    const int status = restoreImage(lsu, name, restored, chunk);
                    ASSERT_EQ(status, STS_EOK) << where(step) << "the restore of " << name << " failed\n"
                                               << session.dump();
                    ASSERT_TRUE(image.sizes.count(restored.size()))
                        << where(step) << name << " restores " << restored.size() << " bytes, at most "
                        << image.largestSize() << " expected";
                    for (uint64_t p = 0; p < restored.size(); ++p) {
                        ASSERT_TRUE(allows(image.valuesAt(p), static_cast<unsigned char>(restored[p])))
                            << where(step) << name << " differs at byte " << p << ": "
                            << static_cast<int>(static_cast<unsigned char>(restored[p])) << ", "
                            << image.valuesAt(p).size() << " values allowed";
                    }
                    break;
                }
            }
        }
    }

    void run(ListOrder order, unsigned seed) {
        begin(order, seed);
        if (HasFatalFailure()) return;
        auto patientLsu = lsuOf(patient_, "lsu1");
        auto impatientLsu = lsuOf(impatient_, "lsu1");
        for (int step = 0; step < kSteps; ++step) {
            const std::string name = "img" + std::to_string(below(kNames));
            const ModelImage::State state = images_[name].state;
            const bool faulted = below(2) == 0;
            const bool late = faulted && below(24) == 0;
            int delayMs = 0;
            const std::string faultText = faulted ? injectFault(late, &delayMs) : "";
            const stsp_lsu* lsu = late ? impatientLsu.get() : patientLsu.get();
            bool ok = false;
            std::string what;
            if (state == ModelImage::kUnknown || (state != ModelImage::kAbsent && below(3) == 0)) {
                what = "delete " + name;
                note(step, what + (faulted ? ", fault: " + faultText : ""));
                ok = deletePass(lsu, name, step);
            } else {
                what = (state == ModelImage::kAbsent ? "create " : "append to ") + name;
                note(step, what + (faulted ? ", fault: " + faultText : ""));
                ok = writePass(lsu, name, step);
            }
            // The client gave up on a late request; the store applies it
            // when its delay is over, after the step.
            if (delayMs > 0) awaitLateApplies();
            server().clearFaults();
            if (!faulted) {
                ASSERT_TRUE(ok) << where(step) << what << " failed without a fault\n" << session.dump();
            }
            session.clear();
            check(patientLsu.get(), step);
            if (HasFatalFailure()) return;
            session.clear();
        }
        // Whatever the faults left, deletions made again once they stop
        // leave only the LSU object.
        for (const auto& entry : images_) {
            int status = deleteImage(patientLsu.get(), entry.first);
            if (status != STS_EOK && status != STS_ENOENT) status = deleteImage(patientLsu.get(), entry.first);
            ASSERT_TRUE(status == STS_EOK || status == STS_ENOENT) << where(kSteps) << entry.first << ": " << status
                                                                 << "\n" << session.dump();
        }
        ASSERT_TRUE(objectsBesideLsus().empty()) << where(kSteps) << describeObjects(objectsBesideLsus());
    }

    std::map<std::string, ModelImage> images_;

private:
    stsp_server_handle_s* patient_ = nullptr;
    stsp_server_handle_s* impatient_ = nullptr;
    std::mt19937 random_;
    ListOrder order_ = ListOrder::Creation;
    unsigned seed_ = 0;
    std::vector<std::string> history_;
};

TEST_F(ImageFaultsModelTest, WhatAnswered0ReadsBackInEveryListingOrder) {
    const char* more = std::getenv("QEL_MODEL_SEEDS");
    const unsigned seeds = more != nullptr ? static_cast<unsigned>(std::atoi(more)) : kDefaultSeeds;
    for (ListOrder order : kListOrders) {
        for (unsigned seed = 1; seed <= seeds; ++seed) {
            run(order, seed);
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace hosttest
