// The sandbox layer's owned descriptor is the platform's one.
#pragma once

#include "orvik/platform/unique_fd.h"

namespace orvik::platform::sandbox {

using Fd = orvik::platform::UniqueFd;

}  // namespace orvik::platform::sandbox
