// The drive lists and the table of "TDC:" keys.
#include <cstdlib>
#include <cstring>

#include "td_support.h"
#include "tdconfig.h"

using namespace tdconfig;

namespace {

bool is(const char* key, const char* name) { return std::strcmp(key, name) == 0; }

// A text key: copied, or compared with the comparison record.
void applyText(const char* value, char* field, const char* compareField, int* matchBits, int bit,
               bool compare) {
    if (!compare) {
        if (field) copyText(field, value);
        return;
    }
    if (matchBits && std::strcmp(value, compareField) == 0) *matchBits |= bit;
}

void setBit(int* bits, int bit) {
    if (bits) *bits |= bit;
}

}  // namespace

void set_td_field(const char* key, const char* value, transferdrive_config* config, transferdrive* drive,
                  int* driveBits, const transferdrive_config* compare, int* matchBits) {
    if (key == nullptr || value == nullptr) return;
    bool cmp = compare != nullptr;
    if (is(key, "TDC:stype")) {
        applyText(value, config ? config->stype : nullptr, cmp ? compare->stype : nullptr, matchBits,
                  TD_MATCH_STYPE, cmp);
    } else if (is(key, "TDC:sserver")) {
        applyText(value, config ? config->sserver : nullptr, cmp ? compare->sserver : nullptr, matchBits,
                  TD_MATCH_SSERVER, cmp);
    } else if (is(key, "TDC:LSU")) {
        applyText(value, config ? config->LSU : nullptr, cmp ? compare->LSU : nullptr, matchBits,
                  TD_MATCH_LSU, cmp);
    } else if (is(key, "TDC:mode")) {
        if (config) config->mode = toNumber(value);
    } else if (is(key, "TDC:operation")) {
        if (config) config->operation = toNumber(value);
    } else if (is(key, "TDC:networkop")) {
        if (config) config->networkop = toNumber(value);
    } else if (is(key, "TDC:localcachemode")) {
        if (config) config->localcachemode = toNumber(value);
    } else if (is(key, "TDC:state")) {
        if (config) config->state = toNumber(value);
    } else if (is(key, "TDC:tdlist")) {
        if (config) config->tdlist = toNumber(value);
    } else if (drive == nullptr) {
        return;
    } else if (is(key, "TDC:path")) {
        copyText(drive->path, value);
        setBit(driveBits, TD_DRIVE_PATH);
    } else if (is(key, "TDC:id")) {
        copyText(drive->id, value);
        setBit(driveBits, TD_DRIVE_ID);
    } else if (is(key, "TDC:description")) {
        copyText(drive->description, value);
        setBit(driveBits, TD_DRIVE_DESCRIPTION);
    } else if (is(key, "TDC:tdstate")) {
        drive->tdstate = toNumber(value);
        setBit(driveBits, TD_DRIVE_TDSTATE);
    } else if (is(key, "TDC:sequence")) {
        drive->sequence = toNumber(value);
        setBit(driveBits, TD_DRIVE_SEQUENCE);
    }
}

void copy_td(transferdrive* source, transferdrive* destination) {
    if (source == nullptr || destination == nullptr) return;
    copyText(destination->path, source->path);
    copyText(destination->id, source->id);
    copyText(destination->description, source->description);
    destination->tdstate = source->tdstate;
    destination->sequence = source->sequence;
}

void free_tdlist(transferdrive* first) {
    while (first) {
        transferdrive* next = first->next;
        std::free(first);
        first = next;
    }
}

transferdrive* remove_td(transferdrive* first, const char* id) {
    if (id == nullptr) return first;
    transferdrive** link = &first;
    while (*link && std::strcmp((*link)->id, id) != 0) link = &(*link)->next;
    if (*link) {
        transferdrive* gone = *link;
        *link = gone->next;
        std::free(gone);
    }
    return first;
}

void reset_td_config(transferdrive_config* config) {
    if (config == nullptr) return;
    free_tdlist(config->drives);
    std::memset(config, 0, sizeof *config);
}

const char* td_strstr(const char* haystack, const char* needle) {
    if (haystack == nullptr || needle == nullptr) return nullptr;
    if (*needle == '\0') return haystack;
    size_t n = std::strlen(needle);
    for (const char* p = haystack; *p; ++p) {
        if (*p == *needle && std::strncmp(p, needle, n) == 0) return p;
    }
    return nullptr;
}
