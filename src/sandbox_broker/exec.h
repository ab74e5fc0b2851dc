// The single-command mode: one command in the sandbox under limits, one result line.
#pragma once

#include "errors.h"

namespace orvik::broker {

// "--exec-sandbox-v1": success once the result line has been written, or the
// first error code.
Status run_exec_sandbox();

}  // namespace orvik::broker
