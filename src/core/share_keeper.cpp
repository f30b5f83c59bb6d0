// Seams for the share keeper and the client watcher until they land: no keeper runs.
#include "core.hpp"

namespace zbc {

void Core::watch_share(const Connection&) const {}

void Core::watch_clients() const {}

}  // namespace zbc
