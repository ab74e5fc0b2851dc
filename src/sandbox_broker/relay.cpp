#include "relay.h"

#include "front.h"

namespace orvik::broker {

Status run_stdio_broker() {
    Result<ValidatedRun> run = read_validated_request(BrokerMode::StdioBroker);
    if (!run) return fail(run.code());
    // The sandbox steps land with the sandbox layer.
    return fail(APPCONTAINER_CREATE_FAILED);
}

}  // namespace orvik::broker
