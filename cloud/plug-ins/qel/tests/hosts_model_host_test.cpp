// A randomized model of several host processes on one LSU, through the loaded
// plug-in against the emulator: backups, appends, inclusions from other
// images and deletions, each made by this process, by a host process killed
// at a random request, or by two host processes at once (often an inclusion
// from the image the other one deletes). After every step each image whose
// last pass answered 0 restores exactly, an image whose append was killed
// restores as before or after it, and the image list names each image once;
// in the end, once everything is deleted, only LSU objects remain.
// QEL_HOSTS_SEEDS=N runs N seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/host_faults.h"
#include "support/host_processes.h"

namespace hosttest {
namespace {

constexpr int kNames = 4;
constexpr int kSteps = 24;
constexpr unsigned kDefaultSeeds = 3;
constexpr uint64_t kLargest = 300000;

struct ModelImage {
    enum State {
        kAbsent,
        kComplete,  // its last pass answered 0: content
        kEither,    // an append was killed: content or later
        kUnknown,   // a create or a deletion did not answer 0: delete it next
    };
    State state = kAbsent;
    std::string content;
    std::string later;
};

// One host call sequence, planned before it runs so that the process that
// runs it and the model agree on every byte.
struct Op {
    enum Kind { kBackup, kAppend, kInclude, kDelete } kind = kBackup;
    std::string name;
    std::string data;        // what the pass writes at its start (append: at the end)
    std::string source;      // kInclude
    uint64_t from = 0;       // kInclude: range of the source
    uint64_t length = 0;
    uint64_t chunk = 65536;  // host writes
    std::string describe() const {
        static const char* const kKinds[] = {"backup", "append to", "include into", "delete"};
        std::string text = std::string(kKinds[kind]) + " " + name;
        if (kind == kInclude) text += " from " + source + "[" + std::to_string(from) + "+" + std::to_string(length) + "]";
        if (!data.empty()) text += ", " + std::to_string(data.size()) + " bytes";
        return text;
    }
};

class HostsModelTest : public OneLsuFaultsTest {
protected:
    uint64_t below(uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(random_); }

    std::string where(int step) const {
        std::string text = "seed " + std::to_string(seed_) + " step " + std::to_string(step) + "\n";
        for (const std::string& line : history_) text += "  " + line + "\n";
        return text;
    }

    // An op for the name that its state allows; it includes from no image
    // named in avoid.
    Op plan(const std::string& name, const std::set<std::string>& avoid) {
        Op op;
        op.name = name;
        const ModelImage& image = images_[name];
        op.chunk = below(2) == 0 ? kMiB : 1 + below(100000);
        if (image.state == ModelImage::kUnknown || image.state == ModelImage::kEither ||
            (image.state == ModelImage::kComplete && below(3) == 0)) {
            op.kind = Op::kDelete;
            return op;
        }
        if (image.state == ModelImage::kComplete) {
            op.kind = Op::kAppend;
            op.data = pattern(1 + below(kLargest / 4), static_cast<unsigned>(random_()));
            return op;
        }
        op.data = pattern(below(kLargest), static_cast<unsigned>(random_()));
        std::vector<std::string> sources;
        for (const auto& entry : images_) {
            if (entry.first != name && avoid.count(entry.first) == 0 && entry.second.state == ModelImage::kComplete &&
                !entry.second.content.empty()) {
                sources.push_back(entry.first);
            }
        }
        if (!sources.empty() && below(2) == 0) {
            op.kind = Op::kInclude;
            op.source = sources[below(sources.size())];
            const uint64_t size = images_[op.source].content.size();
            op.from = below(size);
            op.length = 1 + below(size - op.from);
        }
        return op;
    }

    // Runs the op on a server handle of the caller's; what each call answered.
    std::vector<int> perform(const stsp_lsu* lsu, const Op& op) {
        std::vector<int> answers;
        auto answer = [&answers](int status) {
            answers.push_back(status);
            return status == STS_EOK;
        };
        switch (op.kind) {
            case Op::kBackup:
                answer(backup(lsu, op.name, op.data, "", op.chunk));
                break;
            case Op::kAppend:
                answer(append(lsu, op.name, op.data, images_[op.name].content.size()));
                break;
            case Op::kDelete:
                answer(deleteImage(lsu, op.name));
                break;
            case Op::kInclude: {
                stsp_image_handle_s* reader = nullptr;
                stsp_image_handle_s* target = nullptr;
                if (!answer(openImage(lsu, op.source, 1, &reader))) break;
                if (!answer(createImage(lsu, op.name, &target))) {
                    closeImage(reader);
                    break;
                }
                uint64_t included = 0;
                const int status = includeInImage(target, op.data.size(), reader, op.from, op.length, &included);
                answer(status == STS_EOK && included != op.length ? STS_ESOFTWARE : status);
                closeImage(reader);
                answer(writeAndClose(target, op.data, 0, "", op.chunk));
                break;
            }
        }
        return answers;
    }

    // Whether the op did what it was asked: every call answered 0, or a
    // deletion found gone an image whose create or deletion had failed.
    bool succeeded(const Op& op, const std::vector<int>& answers) {
        if (op.kind == Op::kDelete && answers.size() == 1 && answers[0] == STS_ENOENT &&
            images_[op.name].state == ModelImage::kUnknown) {
            return true;
        }
        return !answers.empty() && std::all_of(answers.begin(), answers.end(), [](int s) { return s == STS_EOK; });
    }
    static std::vector<int> answersOf(const std::vector<std::string>& lines, bool& done) {
        std::vector<int> answers;
        done = !lines.empty() && lines.back() == "done";
        for (size_t i = 0; i + (done ? 1 : 0) < lines.size(); ++i) answers.push_back(std::atoi(lines[i].c_str()));
        return answers;
    }

    // The model after the op answered (all 0: ok), or was killed.
    void settle(const Op& op, bool ok, bool killed) {
        ModelImage& image = images_[op.name];
        switch (op.kind) {
            case Op::kDelete:
                if (ok) {
                    image = ModelImage();
                } else {
                    image.state = ModelImage::kUnknown;
                }
                break;
            case Op::kAppend:
                if (ok) {
                    image.content += op.data;
                } else {
                    image.later = image.content + op.data;
                    image.state = killed ? ModelImage::kEither : ModelImage::kUnknown;
                }
                break;
            case Op::kBackup:
            case Op::kInclude:
                image.state = ok ? ModelImage::kComplete : ModelImage::kUnknown;
                image.content = op.data;
                if (op.kind == Op::kInclude) image.content += images_[op.source].content.substr(op.from, op.length);
                break;
        }
    }

    // What answered 0 restores exactly; the list names each image once.
    void check(int step) {
        int listed = STS_EOK;
        const std::vector<std::string> names = listImages(lsu_.get(), &listed);
        ASSERT_EQ(listed, STS_EOK) << where(step) << session.dump();
        for (const auto& entry : images_) {
            const std::string& name = entry.first;
            const ModelImage& image = entry.second;
            const size_t times = static_cast<size_t>(std::count(names.begin(), names.end(), name));
            if (image.state == ModelImage::kAbsent) {
                ASSERT_EQ(times, 0u) << where(step) << name << " is listed after its deletion";
                continue;
            }
            ASSERT_LE(times, 1u) << where(step) << name << " is listed " << times << " times";
            if (image.state == ModelImage::kUnknown) continue;
            ASSERT_EQ(times, 1u) << where(step) << name << " is not listed";
            std::string restored;
            const int status = restoreImage(lsu_.get(), name, restored, 1 + below(kMiB));
            ASSERT_EQ(status, STS_EOK) << where(step) << "the restore of " << name << " failed\n" << session.dump();
            const bool exact = restored == image.content;
            const bool later = image.state == ModelImage::kEither && restored == image.later;
            ASSERT_TRUE(exact || later) << where(step) << name << " restores " << restored.size() << " bytes, "
                                        << image.content.size() << " expected";
        }
    }

    void run(unsigned seed) {
        server().resetObjects();
        ASSERT_EQ(createAndCloseLsu(server_, "lsu1"), STS_EOK);
        random_.seed(seed * 104729u + 17);
        seed_ = seed;
        history_.clear();
        images_.clear();
        for (int i = 0; i < kNames; ++i) images_["img" + std::to_string(i)] = ModelImage();
        for (int step = 0; step < kSteps; ++step) {
            const std::string name = "img" + std::to_string(below(kNames));
            const int how = static_cast<int>(below(3));
            const std::string at = std::to_string(step) + ": ";
            if (how == 0) {
                const Op op = plan(name, {});
                const bool ok = succeeded(op, perform(lsu_.get(), op));
                history_.push_back(at + op.describe() + (ok ? ": 0" : ": failed"));
                ASSERT_TRUE(ok) << where(step) << session.dump();
                settle(op, ok, false);
            } else if (how == 1) {
                const Op op = plan(name, {});
                const int skip = static_cast<int>(below(40));
                const bool applied = below(2) == 0;
                HostProcess host([&](HostProcess& self) {
                    self.awaitStart();
                    stsp_server_handle_s* handle = openEmulator();
                    auto lsu = lsuOf(handle, "lsu1");
                    for (int status : perform(lsu.get(), op)) self.say(std::to_string(status));
                    self.say("done");
                });
                const bool killed = killAtRequest(server(), host, skip, applied);
                bool done = false;
                const bool ok = succeeded(op, answersOf(host.lines(), done)) && done;
                history_.push_back(at + op.describe() + ", killed at request " + std::to_string(skip + 1) +
                                   (applied ? " (applied)" : "") + (!killed ? (ok ? ": ran to 0" : ": failed") : ""));
                ASSERT_TRUE(killed || ok) << where(step);
                settle(op, ok, !done);
            } else {
                // Two hosts at once; often one deletes what the other includes.
                const Op first = plan(name, {});
                std::set<std::string> busy = {first.name};
                if (first.kind == Op::kInclude) busy.insert(first.source);
                Op second;
                if (first.kind == Op::kInclude && below(2) == 0) {
                    second.kind = Op::kDelete;
                    second.name = first.source;
                } else {
                    std::vector<std::string> free;
                    for (const auto& entry : images_) {
                        if (busy.count(entry.first) == 0) free.push_back(entry.first);
                    }
                    second = plan(free[below(free.size())], busy);
                }
                HostProcess host([&](HostProcess& self) {
                    stsp_server_handle_s* handle = openEmulator();
                    auto lsu = lsuOf(handle, "lsu1");
                    self.awaitStart();
                    for (int status : perform(lsu.get(), second)) self.say(std::to_string(status));
                    self.say("done");
                    closeServer(handle);
                });
                host.start();
                const bool ok = succeeded(first, perform(lsu_.get(), first));
                bool done = false;
                const bool otherOk = succeeded(second, answersOf(host.lines(), done)) && done;
                EXPECT_EQ(host.wait(), 0) << where(step);
                history_.push_back(at + "at once: " + first.describe() + (ok ? ": 0" : ": failed") + "; " +
                                   second.describe() + (otherOk ? ": 0" : ": failed"));
                // An inclusion may fail while its source is being deleted;
                // nothing else may.
                const bool raced = first.kind == Op::kInclude && second.kind == Op::kDelete &&
                                   second.name == first.source;
                ASSERT_TRUE(ok || raced) << where(step) << session.dump();
                ASSERT_TRUE(otherOk) << where(step);
                settle(first, ok, false);
                settle(second, otherOk, false);
            }
            session.clear();
            check(step);
            if (HasFatalFailure()) return;
            session.clear();
        }
        for (const auto& entry : images_) {
            int status = deleteImage(lsu_.get(), entry.first);
            if (status != STS_EOK && status != STS_ENOENT) status = deleteImage(lsu_.get(), entry.first);
            ASSERT_TRUE(status == STS_EOK || status == STS_ENOENT) << where(kSteps) << entry.first << ": " << status;
        }
        ASSERT_TRUE(objectsBesideLsus().empty()) << where(kSteps) << describeObjects(objectsBesideLsus());
    }

    std::map<std::string, ModelImage> images_;
    std::mt19937 random_;
    unsigned seed_ = 0;
    std::vector<std::string> history_;
};

TEST_F(HostsModelTest, WhatAnswered0RestoresAndNothingIsLeftWhateverHostsDieOrRace) {
    const char* more = std::getenv("QEL_HOSTS_SEEDS");
    const unsigned seeds = more != nullptr ? static_cast<unsigned>(std::atoi(more)) : kDefaultSeeds;
    for (unsigned seed = 1; seed <= seeds; ++seed) {
        run(seed);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace hosttest
