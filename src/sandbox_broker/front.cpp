#include "front.h"

#include "validation.h"

namespace orvik::broker {

Result<ValidatedRun> read_validated_request(BrokerMode mode) {
    Result<BrokerRequest> request = read_request();
    if (!request) return fail(request.code());
    Result<SecretMap> secrets = read_secret_frame();
    if (!secrets) return fail(secrets.code());
    const Status valid = mode == BrokerMode::StdioBroker ? validate_launch_request(*request, *secrets)
                                                         : validate_exec_request(*request, *secrets);
    if (!valid) return fail(valid.code());   // the map wipes itself on the way out
    return ValidatedRun{std::move(*request), std::move(*secrets)};
}

}  // namespace orvik::broker
