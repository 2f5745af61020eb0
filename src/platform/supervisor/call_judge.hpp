#pragma once
// A system call filter on a confined program hands the supervisor each call
// of its tree that changes a file's mode, owner, times or extended
// attributes (attribute_judge.hpp), which Landlock does not cover. Where the
// kernel refuses the program a namespace of its own, it also hands over
// each call that could reach another process: one that signals a process
// or takes a pidfd of one, and one that changes another process's limits,
// priority or scheduling (process_calls.hpp). Those go on only when they
// reach the program's own tree, the processes below the supervisor: nothing the program starts can
// leave that tree while the supervisor lives, since the supervisor adopts whatever is orphaned; and
// the supervisor itself, being outside, can be neither signalled nor
// changed, so it always ends the tree. Part of the supervisor program: the
// C library alone.

#include <sys/types.h>

#include "platform/supervisor/judged_call.hpp"

namespace zembric::platform::supervisor {

// In the program's process, between its confinement and its exec: puts the
// filter on and sends its listening descriptor over `channel`, where the
// supervisor takes it with receive_descriptor. The calls that change a
// file's attributes are handed over always, those that name another
// process with `process_calls` (where no namespace of its own keeps them
// in), and with `names` those that write, make, rename or remove a file by
// name (name_judge.hpp): where no namespace binds the kept places
// read-only, or where one is kept that is not there yet, which no bind
// can keep. Returns 0 or an errno.
int hand_calls_to_supervisor(int channel, bool process_calls, bool names) noexcept;

// Makes ready what judging needs, at the supervisor's start: nothing is
// allocated or opened anew once the program runs. Returns 0 or an errno.
int prepare_judging() noexcept;

// Takes one call from `listener` and answers it. Returns false when the
// listener has no more callers (every process of the tree has ended) or
// cannot be read.
bool judge_one_call(int listener, const WritableGrants& grants) noexcept;

}  // namespace zembric::platform::supervisor
