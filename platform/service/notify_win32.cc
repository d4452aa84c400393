// No notify protocol on Windows: the service control manager learns the state through the service's
// own status reports (platform/service/service_win32.cc).
#include "platform/service/notify.h"

namespace fx {

void takeSupervisorSocket() {}

bool supervised() { return false; }

error notifySupervisor(std::string_view) { return noError(); }

}  // namespace fx
