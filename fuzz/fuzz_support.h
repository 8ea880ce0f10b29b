// Helpers shared by the fuzz targets: a scratch directory of the process, a
// thread with a small stack, a host session that formats and drops every log
// line, and the end of a run whose property does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sts_session.h"

namespace fuzz {

// A fresh directory of this process under the temporary directory ($TMPDIR),
// made at the first call, with a trailing separator.
const std::string& scratchDir();

// Writes the bytes into the named file of the scratch directory, replacing
// it; answers the file's path.
std::string writeScratchFile(const std::string& name, const uint8_t* data, size_t size);

// Makes the scratch directory the plug-in's install directory, with a
// provider catalogue that gives the type "qel" the prefix "qel".
void installInScratchDir();

// Runs work on a thread with a 1 MiB stack, as small as a host's worker
// threads may have, so that deep recursion shows at sizes a fuzzer reaches.
void onSmallStack(const std::function<void()>& work);

// A session record taking every level, whose callback drops the text.
sts_session_def_v7_t* quietSession();

// Ends the run as a crash: the input broke a property the target checks.
[[noreturn]] void fail(const char* property);

}  // namespace fuzz
