// The built plug-in, loaded with dlopen as the host loads it. Besides the
// exported entry points, a test can reach the library's internal (hidden)
// symbols by their addresses in the ELF symbol table, so that it can watch
// process-wide state without the library exporting anything for tests.
#pragma once

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sts_plugin.h"

class LoadedPlugin {
public:
    explicit LoadedPlugin(const char* path = QEL_PLUGIN_PATH) : path_(path) {
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
            return;
        }
        init = reinterpret_cast<stspi_init_fn>(dlsym(handle_, "stspi_init"));
        init2 = reinterpret_cast<stspi_init2_fn>(dlsym(handle_, "stspi_init2"));
        ismt = static_cast<uint32_t*>(dlsym(handle_, "stspi_ismt"));
        Dl_info info{};
        if (init != nullptr && dladdr(reinterpret_cast<void*>(init), &info) != 0) {
            base_ = reinterpret_cast<char*>(info.dli_fbase);
        }
        loadSymbolTable();
    }
    ~LoadedPlugin() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    bool loaded() const { return handle_ != nullptr && init != nullptr && init2 != nullptr; }

    // Address of a symbol of the library, exported or not; null when unknown.
    template <typename T>
    T* internal(const char* name) const {
        for (const auto& symbol : symbols_) {
            if (symbol.first == name) return reinterpret_cast<T*>(base_ + symbol.second);
        }
        ADD_FAILURE() << "no symbol " << name << " in " << path_;
        return nullptr;
    }

    // Names the library defines in its dynamic symbol table, that is, exports.
    const std::vector<std::string>& exportedNames() const { return exported_; }

    stspi_init_fn init = nullptr;
    stspi_init2_fn init2 = nullptr;
    uint32_t* ismt = nullptr;

private:
    void loadSymbolTable() {
        std::ifstream in(path_, std::ios::binary);
        std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (file.size() < sizeof(Elf64_Ehdr)) return;
        const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file.data());
        if (header->e_shoff == 0 || header->e_shoff + header->e_shnum * sizeof(Elf64_Shdr) > file.size()) return;
        const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + header->e_shoff);
        for (int i = 0; i < header->e_shnum; ++i) {
            if (sections[i].sh_type != SHT_SYMTAB && sections[i].sh_type != SHT_DYNSYM) continue;
            const Elf64_Shdr& strings = sections[sections[i].sh_link];
            const auto* entries = reinterpret_cast<const Elf64_Sym*>(file.data() + sections[i].sh_offset);
            size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
            for (size_t j = 0; j < count; ++j) {
                if (entries[j].st_name == 0 || entries[j].st_shndx == SHN_UNDEF) continue;
                std::string name = file.data() + strings.sh_offset + entries[j].st_name;
                if (sections[i].sh_type == SHT_DYNSYM) {
                    exported_.push_back(name);
                } else if (entries[j].st_value != 0) {
                    symbols_.emplace_back(name, entries[j].st_value);
                }
            }
        }
    }

    std::string path_;
    void* handle_ = nullptr;
    char* base_ = nullptr;
    std::vector<std::pair<std::string, uint64_t>> symbols_;
    std::vector<std::string> exported_;
};
