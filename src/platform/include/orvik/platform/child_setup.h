// Steps a child runs between fork (or clone) and exec. Each is
// async-signal-safe and allocates nothing, so that it is safe in the child of
// a process with other threads.
#pragma once

namespace orvik::platform::child {

// Every signal back to its default action, and none blocked: the program
// starts as if from a fresh process, not with what this one had set.
void reset_signals() noexcept;

// Makes sources[i] the descriptor i, for each i below count; a negative
// source leaves i as it is. Sources may lie anywhere, also among the
// targets and more than once: each is first copied above the targets, so
// that no move overwrites a source still to be moved. The targets come
// without close-on-exec; the copies are closed by close_from. False with
// errno when a copy fails.
bool place_descriptors(const int* sources, int count) noexcept;

// Closes every descriptor from `first` up, except `keep` (-1: none).
void close_from(int first, int keep = -1) noexcept;

}  // namespace orvik::platform::child
