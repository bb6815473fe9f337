// The end-to-end suite's names for the shared local services and free ports (tests/support).
#pragma once

#include "../support/local_services.h"
#include "ports.h"

namespace e2e {

using testsupport::Exchange;
using testsupport::LocalService;
inline int FreePort() { return testsupport::FreePort(); }

}  // namespace e2e
