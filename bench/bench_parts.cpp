/*
 * Turns measurements into rows of text with a verdict and prints them as an aligned table, next to
 * helpers that name an install directory, empty the store and open the plug-in. Values become text
 * when a row is added, so printing can size each column from finished strings. A failed opening
 * goes into the pass report, while a failed reset is printed.
 */
#include "bench_parts.h"

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Three significant digits, so that ratios, milliseconds and seconds read alike.
std::string number(double value) { return format(value >= 100 ? "%.0f" : value >= 10 ? "%.1f" : value >= 1 ? "%.2f" : "%.3g", value); }

}  // namespace

void Summary::atLeast(const std::string& what, double value, double bound, const std::string& why) {
    Row row{what, number(value), ">= " + number(bound), ""};
    // A reason takes precedence over the number: value is then ignored and shown as a dash.
    if (!why.empty()) {
        row.value = "-";
        row.verdict = "not measured: " + why;
    } else if (value >= bound) {
        row.verdict = "met";
    } else {
        // The shortfall is a share of the bound: 1.5 against 2 gives "missed: 75% of the target".
        row.verdict = "missed: " + format("%.0f%%", 100 * value / bound) + " of the target";
    }
    rows_.push_back(row);
}

void Summary::atMost(const std::string& what, double value, double bound, const char* unit, const std::string& why) {
    const std::string space = std::string(" ") + unit;
    Row row{what, number(value) + space, "<= " + number(bound) + space, ""};
    if (!why.empty()) {
        row.value = "-";
        row.verdict = "not measured: " + why;
    } else if (value <= bound) {
        row.verdict = "met";
    } else {
        // Here the excess is a factor: 30 against a bound of 20 gives "missed: 1.5 times the
        // bound".
        row.verdict = "missed: " + format("%.1f", value / bound) + " times the bound";
    }
    rows_.push_back(row);
}

void Summary::print() const {
    // The starting widths are the lengths of the headings "measure", "value" and "target", so
    // short rows cannot make a column narrower than its heading.
    size_t whatWidth = 7, valueWidth = 5, targetWidth = 6;
    for (const Row& row : rows_) {
        whatWidth = std::max(whatWidth, row.what.size());
        valueWidth = std::max(valueWidth, row.value.size());
        targetWidth = std::max(targetWidth, row.target.size());
    }
    const int w = static_cast<int>(whatWidth), v = static_cast<int>(valueWidth), t = static_cast<int>(targetWidth);
    std::printf("%-*s  %*s  %-*s  %s\n", w, "measure", v, "value", t, "target", "verdict");
    for (const Row& row : rows_)
        std::printf("%-*s  %*s  %-*s  %s\n", w, row.what.c_str(), v, row.value.c_str(), t, row.target.c_str(),
                    row.verdict.c_str());
}

const char kBenchLsu[] = "bench-lsu";

bool openWithLsu(Context& c, const std::string& installDir, const Endpoint& via, const PluginSettings& settings,
                 PluginClient& plugin, PassReport& report) {
    std::string error;
    if (!plugin.open(c.options.pluginPath, c.options.providerFile, installDir, settings, via, error)) {
        report.fail(error);
        return false;
    }
    const int created = plugin.createLsu(kBenchLsu);
    // An LSU that is already there counts as success, so passes can share one store without a
    // reset between them.
    if (created != STS_EEXIST && failed(created, "stspi_create_lsu_v11", error)) {
        report.fail(error);
        return false;
    }
    return true;
}

// The counter goes up before it is used, so the first name ends in "pass-1". This builds the path
// and creates nothing on disk.
std::string Context::installDir() { return dir + "/pass-" + std::to_string(++passes); }

bool Context::resetStore() {
    std::string error;
    if (resetStoreApart(store, error)) return true;
    std::printf("cannot empty the store: %s\n", error.c_str());
    return false;
}

}  // namespace bench
