#pragma once
// Where neither Landlock's signal scope nor a namespace of its own keeps a
// confined program's signals in, a system call filter on the program hands
// each call that signals a process or takes a pidfd of one to the
// supervisor, which lets it go on only when it reaches the program's own
// tree: the processes below the supervisor. Nothing the program starts can
// leave that tree while the supervisor lives, since the supervisor adopts
// whatever is orphaned; and the supervisor itself, being outside, cannot be
// signalled, so it always ends the tree. Part of the supervisor program: the
// C library alone.

#include <sys/types.h>

namespace zembric::platform::supervisor {

// In the program's process, between its confinement and its exec: puts the
// filter on and sends its listening descriptor over `channel`, where the
// supervisor takes it with receive_descriptor. Returns 0 or an errno.
int hand_signals_to_supervisor(int channel) noexcept;

// Takes one call from `listener` and answers it. Returns false when the
// listener has no more callers (every process of the tree has ended) or
// cannot be read.
bool judge_one_call(int listener) noexcept;

}  // namespace zembric::platform::supervisor
