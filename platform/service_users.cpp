/*
 * Decides whether a uid is root, this process's effective user or one of the named service users.
 */
#include "platform/service_users.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace moxel {

bool root_or_service_user(uid_t uid) {
  // Resolved once, on the first call; a name that has no account here is skipped.
  static const std::vector<uid_t> service = [] {
    std::vector<uid_t> uids;
    for (const char* name : kServiceUsers)
      if (const passwd* pw = getpwnam(name)) uids.push_back(pw->pw_uid);
    return uids;
  }();
  return uid == 0 || uid == geteuid() || std::find(service.begin(), service.end(), uid) != service.end();
}

}  // namespace moxel
