// Drive identity files: "td_id" in a drive directory names the drive's
// identity and the storage server and LSU it belongs to, so that one drive
// serves one configuration only.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform.h"
#include "td_support.h"
#include "tdconfig.h"

using namespace tdconfig;

namespace {

const char* const kValidatorName = "validate_transfer_drives";
// A generation is seeded with the time in seconds, so two within one second
// would give the same identity.
constexpr uint32_t kGenerationPauseMs = 1000;
constexpr size_t kIdLineSize = 256;  // 255 characters and the terminator

int errnoOr(int fallback) { return errno != 0 ? errno : fallback; }

// Compares the first line of an existing identity file with the drive's id.
int checkIdentity(const transferdrive& drive, const std::string& idPath, char* message, size_t size) {
    if (!platform::fileExists(idPath)) {
        setMessage(message, size, "Transfer Drive ID file [%s] not found with [id = %s]", idPath.c_str(), drive.id);
        return kInvalid;
    }
    errno = 0;
    std::unique_ptr<FILE, int (*)(FILE*)> f(platform::openRegular(idPath, "r"), &std::fclose);
    if (!f) return errnoOr(kOpenFailed);
    char line[kIdLineSize] = "";
    if (std::fgets(line, sizeof line, f.get()) == nullptr) line[0] = '\0';
    if (std::strncmp(line, drive.id, std::strlen(drive.id)) != 0) {
        setMessage(message, size, "Transfer Drive ID for path [%s] mismatch [%s %s]", drive.path, line, drive.id);
        return kInvalid;
    }
    return kOk;
}

// Gives a drive without identity a new one and its identity file.
int createIdentity(transferdrive& drive, const transferdrive_config& config, const std::string& idPath,
                   char* message, size_t size) {
    if (platform::fileExists(idPath)) {
        setMessage(message, size,
                   "Transfer Drive ID file [%s] already exists. This drive is already part of either this or some "
                   "other Server & LSU combine.",
                   idPath.c_str());
        return kInvalid;
    }
    // "x": the creation fails when another validation made the file meanwhile.
    errno = 0;
    FILE* f = platform::openRegular(idPath, "wx");
    if (f == nullptr) return errnoOr(kOpenFailed);
    platform::sleepMs(kGenerationPauseMs);
    char id[39];
    generate_td_id(id);
    bool written = std::fprintf(f, "%s\n", id) >= 0 && std::fprintf(f, "%.1023s\n", config.sserver) >= 0 &&
                   std::fprintf(f, "%.1023s\n", config.LSU) >= 0;
    written = std::fflush(f) == 0 && written;
    written = std::fclose(f) == 0 && written;
    if (!written) return kWriteFailed;
    drive.id_created = 1;
    copyText(drive.id, id);
    return kOk;
}

}  // namespace

char* generate_td_id(char* out) {
    if (out == nullptr) return out;
    static const char kDigits[] = "0123456789ABCDEF";
    static const int kGroups[] = {8, 4, 4, 4, 12};
    platform::seedRandom(static_cast<unsigned>(platform::now()));
    char* p = out;
    *p++ = '{';
    for (size_t g = 0; g < sizeof kGroups / sizeof kGroups[0]; ++g) {
        if (g) *p++ = '-';
        for (int i = 0; i < kGroups[g]; ++i) *p++ = kDigits[platform::random() % 16];
    }
    *p++ = '}';
    *p = '\0';
    return out;
}

int validate_transfer_drives(transferdrive_config* config, char* message, size_t size) {
    if (config == nullptr) {
        setMessage(message, size, "%s: Invalid args", kValidatorName);
        return kInvalid;
    }
    // The storage server and LSU become lines of the identity files.
    if (int rc = checkConfigLines(*config, kValidatorName, message, size)) return rc;
    int handled = 0;
    for (transferdrive* d = config->drives; d && handled < config->tdlist; d = d->next, ++handled) {
        if (!platform::fileExists(d->path)) {
            setMessage(message, size, "Transfer Drive path [%s] doesn't exist.", d->path);
            return kInvalid;
        }
        std::string idPath = joinPath(d->path, kIdFileName);
        if (idPath.size() > kIdPathMax) {
            setMessage(message, size, "%s: Path [%s] is longer than %zu characters", kValidatorName, idPath.c_str(),
                       kIdPathMax);
            return kInvalid;
        }
        int rc = std::strcmp(d->id, "NULL") == 0 ? createIdentity(*d, *config, idPath, message, size)
                                                 : checkIdentity(*d, idPath, message, size);
        if (rc != kOk) return rc;
    }
    return kOk;
}

int cleanup_td_id_file(transferdrive_config* config, int all) {
    if (config == nullptr || config->tdlist <= 0) return kOk;
    for (transferdrive* d = config->drives; d; d = d->next) {
        if (!all && d->id_created != 1) continue;
        std::string idPath = joinPath(d->path, kIdFileName);
        // A path beyond the bound was never created by this module.
        if (idPath.size() <= kIdPathMax) platform::removeFile(idPath);
    }
    return kOk;
}
