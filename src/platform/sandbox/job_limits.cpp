/*
 * Sets the job's limits on the calling process, one resource at a time through set_clamped, which
 * lowers both soft and hard to clamp_limit's result under the current hard limit; the first
 * refusal stops the rest.
 */
#include "job_limits.h"

namespace orvik::platform::sandbox {

rlim_t clamp_limit(std::uint64_t wanted, std::uint64_t no_limit, rlim_t hard) noexcept {
    const rlim_t asked = wanted == no_limit ? RLIM_INFINITY : static_cast<rlim_t>(wanted);
    if (hard == RLIM_INFINITY) return asked;
    // A finite hard limit caps both no limit and anything larger: 8 GiB wanted under a 4 GiB hard
    // limit gives 4 GiB.
    return asked == RLIM_INFINITY || asked > hard ? hard : asked;
}

namespace {

// Soft and hard alike, so that the program cannot raise it again.
bool set_clamped(int resource, std::uint64_t wanted, std::uint64_t no_limit) noexcept {
    rlimit now{};
    if (::getrlimit(resource, &now) != 0) return false;
    const rlim_t value = clamp_limit(wanted, no_limit, now.rlim_max);
    const rlimit limit{value, value};
    return ::setrlimit(resource, &limit) == 0;
}

}  // namespace

bool apply_job_limits(std::uint64_t process_memory) noexcept {
    // Saturates rather than wrapping: a memory limit within 16 GiB of the maximum gives no
    // address-space limit.
    const std::uint64_t address_space = process_memory > NO_MEMORY_LIMIT - JOB_ADDRESS_SPACE_HEADROOM
                                            ? NO_MEMORY_LIMIT
                                            : process_memory + JOB_ADDRESS_SPACE_HEADROOM;
    return set_clamped(RLIMIT_DATA, process_memory, NO_MEMORY_LIMIT) &&
           set_clamped(RLIMIT_AS, address_space, NO_MEMORY_LIMIT) &&
           set_clamped(RLIMIT_NPROC, JOB_TASK_BACKSTOP, NO_MEMORY_LIMIT) &&
           set_clamped(RLIMIT_NOFILE, JOB_DESCRIPTOR_LIMIT, NO_MEMORY_LIMIT);
}

}  // namespace orvik::platform::sandbox
