#pragma once
// Opening a file that a user named (a load file, a restore set, a key-definition file): the open
// never blocks (a FIFO with no writer, a device that waits) and anything but a regular file is
// refused at once with a message that says what it is, so no reader hangs on a FIFO or reads
// /dev/zero without end.
#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace moxel {

// Opens `path` with `flags` (O_RDONLY by default; O_CLOEXEC and O_NOCTTY are added) without
// blocking, and hands it back in blocking mode once it is known to be a regular file. Otherwise an
// invalid descriptor and, in *error, "PATH: WHY", e.g. "/tmp/f: not a regular file (a FIFO)".
UniqueFd open_regular_file(const std::filesystem::path& path, std::string* error, int flags = O_RDONLY);

// The whole contents of the regular file at `path`, at most `limit` bytes (a longer file is
// refused: it cannot be what the caller expects). False with the reason in *error.
bool read_regular_file(const std::filesystem::path& path, std::string* contents, std::string* error,
                       size_t limit = size_t(1) << 30);
bool read_regular_file(const std::filesystem::path& path, std::vector<uint8_t>* contents,
                       std::string* error, size_t limit = size_t(1) << 30);

}  // namespace moxel
