// A broker's grant step on its own, run as any user: grants the roots to the
// named profile (its id derived from the name) and exits without a teardown,
// as a broker killed after its grants would.
// Usage: sandbox_grant_tool PROFILE READ_ROOT [WRITE_ROOT...]
#include <cstdio>

#include "ledger.h"
#include "sandbox.h"

using namespace orvik::broker;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    SandboxProfile profile;
    profile.name = argv[1];
    const auto sid = orvik::platform::sandbox::derive_app_container_sid(profile.name);
    if (!sid) return 3;
    profile.sid = *sid;
    for (int i = 2; i < argc; ++i) {
        if (auto r = grant_root_access(profile, argv[i], i > 2); !r) {
            std::printf("%s\n", std::string(r.error().text).c_str());
            return 4;
        }
    }
    std::printf("%u granted\n", profile.sid.uid);
    return 0;
}
