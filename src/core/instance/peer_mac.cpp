#include <sys/types.h>
#include <unistd.h>

#include "core/instance/client.hpp"

namespace zbc {

bool peer_is_this_user(int fd) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) != 0) return false;
    return uid == ::geteuid();
}

}  // namespace zbc
