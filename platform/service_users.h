#pragma once
// The system's own users: root (which also runs the keyboard service), the user of this process,
// and the service users `lorand` (runs lorandd) and `moxel-backup` (runs the backup units).
// Servers keep slots back for them, so that no group of ordinary users can lock them out.
#include <sys/types.h>

namespace moxel {

inline constexpr const char* kServiceUsers[] = {"lorand", "moxel-backup"};

// True for root, this process's effective user and the service users that exist on this machine
// (looked up once).
bool root_or_service_user(uid_t uid);

}  // namespace moxel
