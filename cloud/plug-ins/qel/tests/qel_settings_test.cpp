// The table of settings and what the readers and writers take agree: every
// row's default and the ends of its range go through the settings files, a
// server open and the configuration text and come back as they went; values
// just outside a range are refused by both readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qel.h"
#include "qel_config_text.h"
#include "qel_server_handle.h"
#include "qel_settings.h"
#include "qel_util.h"
#include "sts_status.h"
#include "support/settings_support.h"

namespace {

namespace st = settings_test;

// The files of the property prefix "qel", which the shipped catalogue gives.
const char kPrefFile[] = "libstspiqel.pref";
const char kConfFile[] = "libstspiqel.conf";
const char kUntouched[] = "as it was\n";

bool hasRange(const Setting& row) { return row.range.high != 0; }

// One setting of the record at a number, the others at their defaults.
plugin_config withNumber(const Setting& row, uint64_t n) {
    plugin_config settings;
    setNumber(row, settings, n);
    return settings;
}

// Records that every reader must take as they are: all settings at their
// defaults, and one number at either end of its range.
std::vector<plugin_config> acceptedRecords(const Setting& row) {
    std::vector<plugin_config> records = {plugin_config()};
    if (hasRange(row)) {
        records.push_back(withNumber(row, row.range.low));
        records.push_back(withNumber(row, row.range.high));
    }
    return records;
}

// The numbers just outside a row's range.
std::vector<uint64_t> refusedNumbers(const Setting& row) {
    std::vector<uint64_t> values;
    if (!hasRange(row)) return values;
    if (row.range.low > 0) values.push_back(row.range.low - 1);
    values.push_back(row.range.high + 1);
    return values;
}

std::string trace(const Setting& row, const plugin_config& settings) {
    return std::string(row.name) + "=" + valueText(row, settings);
}

class SettingsTable : public ::testing::Test {
protected:
    SettingsTable() {
        writer = open();
        EXPECT_NE(writer, nullptr);
    }
    ~SettingsTable() override {
        if (writer != nullptr) stspi_close_server(writer);
    }

    stsp_server_handle_s* open() {
        stsp_server_handle_s* handle = nullptr;
        EXPECT_EQ(stspi_open_server(session.get(), "qel:host", nullptr, nullptr, &handle), STS_EOK);
        return handle;
    }

    // Writes the settings files from a record, then opens a server on them.
    stsp_server_handle_s* openOn(const plugin_config& settings) {
        std::remove(dir.file(kConfFile).c_str());
        EXPECT_EQ(write_config_files(writer, settings), STS_EOK);
        session.clear();
        return open();
    }

    std::string readText(stsp_server_handle_s* handle) {
        std::string text;
        uint32_t length = 0;
        EXPECT_EQ(read_config_buffer(handle, text, length), STS_EOK);
        return text;
    }

    // The lines of the settings files' reader at a level other than debug.
    std::vector<st::LogLine> readerComplaints() const {
        std::vector<st::LogLine> found;
        for (const st::LogLine& line : session.lines()) {
            if (line.text.find("[read_config_file]") != std::string::npos && line.level != 3) found.push_back(line);
        }
        return found;
    }

    st::InstallDir dir;
    st::RecordingSession session;
    stsp_server_handle_s* writer = nullptr;
};

TEST_F(SettingsTable, EveryAcceptedValueGoesThroughTheFilesIntoTheServer) {
    for (const Setting& row : settingsTable()) {
        if (row.file == SettingsFile::None || row.live.empty()) continue;
        for (const plugin_config& written : acceptedRecords(row)) {
            SCOPED_TRACE(trace(row, written));
            stsp_server_handle_s* server = openOn(written);
            ASSERT_NE(server, nullptr);
            EXPECT_EQ(valueText(row, settingsOf(*server)), valueText(row, written));
            EXPECT_TRUE(readerComplaints().empty()) << readerComplaints().front().text;
            stspi_close_server(server);
        }
    }
}

TEST_F(SettingsTable, AValueJustOutsideItsRangeInAFileGivesTheDefaultWithAComplaint) {
    for (const Setting& row : settingsTable()) {
        if (row.file == SettingsFile::None || row.live.empty()) continue;
        for (uint64_t n : refusedNumbers(row)) {
            const plugin_config written = withNumber(row, n);
            SCOPED_TRACE(trace(row, written));
            stsp_server_handle_s* server = openOn(written);
            ASSERT_NE(server, nullptr);
            EXPECT_EQ(valueText(row, settingsOf(*server)), valueText(row, plugin_config()));
            const std::vector<st::LogLine> complaints = readerComplaints();
            ASSERT_EQ(complaints.size(), 1u);
            EXPECT_NE(complaints[0].text.find(std::string("qel:") + row.name), std::string::npos)
                << complaints[0].text;
            stspi_close_server(server);
        }
    }
}

TEST_F(SettingsTable, TheTextOfEveryAcceptedValueIsTakenBackAsItWas) {
    for (const Setting* row : textSettings()) {
        for (const plugin_config& written : acceptedRecords(*row)) {
            SCOPED_TRACE(trace(*row, written));
            stsp_server_handle_s* first = openOn(written);
            ASSERT_NE(first, nullptr);
            const std::string text = readText(first);
            char errors[1024] = "";
            ASSERT_EQ(write_config_buffer(first, text.c_str(), errors, sizeof errors), STS_EOK) << errors;
            stspi_close_server(first);

            stsp_server_handle_s* second = open();
            ASSERT_NE(second, nullptr);
            if (row->text.fixed) {
                // The host cannot change a fixed setting: its default comes back.
                EXPECT_EQ(valueText(*row, settingsOf(*second)), valueText(*row, plugin_config()));
            } else {
                EXPECT_EQ(readText(second), text);
            }
            stspi_close_server(second);
        }
    }
}

TEST_F(SettingsTable, TheTextRefusesAValueJustOutsideItsRange) {
    for (const Setting* row : textSettings()) {
        if (row->text.fixed) continue;
        for (uint64_t n : refusedNumbers(*row)) {
            SCOPED_TRACE(std::string(row->name) + "=" + std::to_string(n));
            dir.write(kPrefFile, kUntouched);
            dir.write(kConfFile, kUntouched);
            const std::string text = std::string("name=qel:") + row->name + ",description=d,type=int,value=" +
                                     std::to_string(n) + ",fixed=n;";
            char errors[1024] = "";
            EXPECT_EQ(write_config_buffer(writer, text.c_str(), errors, sizeof errors), STS_ESOFTWARE);
            EXPECT_NE(std::string(errors).find(std::string("qel:") + row->name), std::string::npos) << errors;
            EXPECT_EQ(dir.read(kPrefFile), kUntouched);
            EXPECT_EQ(dir.read(kConfFile), kUntouched);
        }
    }
}

}  // namespace
