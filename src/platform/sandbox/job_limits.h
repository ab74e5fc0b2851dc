// The job's limits as a sandboxed child takes them on: clamped to what this
// process may grant, the largest value of a field meaning no limit.
//
// - The per-process memory limit counts what a process has committed: its
//   private writable mappings (RLIMIT_DATA), touched or not. Address space
//   that commits nothing (reservations, guard pages, a runtime's heap cage)
//   is bounded only by JOB_ADDRESS_SPACE_HEADROOM above that (RLIMIT_AS), so
//   that a thread's reserved stack or a malloc arena does not count as use.
// - The active-process limit is counted by the job's init (process_count.h);
//   threads are bounded only by JOB_TASK_BACKSTOP tasks of the profile's id
//   (RLIMIT_NPROC, which counts threads), so that a thread bomb cannot take
//   the host's process ids.
// - Every process may hold JOB_DESCRIPTOR_LIMIT descriptors, which also
//   bounds the kernel memory it can tie up in socket buffers.
#pragma once

#include <sys/resource.h>

#include <cstdint>

namespace orvik::platform::sandbox {

inline constexpr std::uint64_t NO_MEMORY_LIMIT = UINT64_MAX;
inline constexpr std::uint32_t NO_PROCESS_LIMIT = UINT32_MAX;
inline constexpr std::uint64_t JOB_ADDRESS_SPACE_HEADROOM = 16ull << 30;
inline constexpr rlim_t JOB_TASK_BACKSTOP = 4096;
inline constexpr rlim_t JOB_DESCRIPTOR_LIMIT = 1024;

// `wanted` within `hard` (RLIM_INFINITY: none); `no_limit` asks for none.
rlim_t clamp_limit(std::uint64_t wanted, std::uint64_t no_limit, rlim_t hard) noexcept;

// Sets the memory limits, the task backstop and the descriptor limit on the
// calling process, each clamped to its hard limit. False with errno when the
// system refuses one. Allocates nothing.
bool apply_job_limits(std::uint64_t process_memory) noexcept;

}  // namespace orvik::platform::sandbox
