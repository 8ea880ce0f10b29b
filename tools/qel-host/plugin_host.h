// The host side of the plug-in interface: loads the library, initialises it and
// reaches its operations through the entry-point tables, as the backup host
// does.
#pragma once

#include <cstdint>
#include <string>

#include "sts_plugin.h"

namespace qelhost {

// Plain words for a host status code, for example "2060009 (name not claimed)".
std::string statusText(int status);

class PluginHost {
public:
    PluginHost() = default;
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // dlopen()s the library by path and finds the exported entry points.
    // On failure answers false with the reason in error.
    bool load(const std::string& path, std::string& error);

    // stspi_init with the host's API version and install directory, into the
    // host-owned definition record (zeroed first).
    int init(uint32_t apiVersion, const std::string& installDir);
    // stspi_init2: fills the LSU table pointer.
    int init2(uint32_t apiVersion);
    // stspi_terminate through its slot; STS_ENOTSUP when the slot is empty.
    int terminate();

    const PluginDefinition& definition() const { return definition_; }
    const stspi_entry_points_v11_t* entryPoints() const { return definition_.pd_entry_points; }
    const stspi_lsu_entry_points_v11_t* lsuEntryPoints() const { return lsuEntryPoints_; }
    uint64_t lsuApiVersion() const { return lsuApiVersion_; }

    // The operation in a slot of the main or LSU table, typed; null when the
    // slot (or the table) is empty.
    template <typename Fn>
    Fn slot(int index) const {
        const stspi_entry_points_v11_t* table = entryPoints();
        if (table == nullptr || index < 0 || index >= STSPI_ENTRY_POINTS_V11_SLOTS) return nullptr;
        return reinterpret_cast<Fn>(table->ep_slot[index]);
    }
    template <typename Fn>
    Fn lsuSlot(int index) const {
        if (lsuEntryPoints_ == nullptr || index < 0 || index >= STSPI_LSU_ENTRY_POINTS_V11_SLOTS) return nullptr;
        return reinterpret_cast<Fn>(lsuEntryPoints_->ep_slot[index]);
    }

private:
    void* library_ = nullptr;
    stspi_init_fn init_ = nullptr;
    stspi_init2_fn init2_ = nullptr;
    PluginDefinition definition_{};
    uint64_t lsuApiVersion_ = 0;
    const stspi_lsu_entry_points_v11_t* lsuEntryPoints_ = nullptr;
};

}  // namespace qelhost
