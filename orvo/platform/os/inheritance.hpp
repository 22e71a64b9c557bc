// What a process inherits from whoever started it, and how a program that
// must not trust that starter sheds it.
//
// A hardened Orvo program is set-group-ID: the user starts it, and so the
// user chooses its environment and every descriptor it begins with. The
// kernel marks such a start with AT_SECURE (the loader then ignores
// LD_PRELOAD and its kin); a program that must not trust its starter reads
// nothing else inherited either: no socket passed under LISTEN_FDS
// (socket_activation.hpp ignores them under AT_SECURE), and no descriptor
// above the standard three, which closeInheritedDescriptors() closes at the
// start, before the program opens any of its own.
#pragma once

namespace orvo::platform::os {

// Whether the kernel started this program in secure-execution mode
// (getauxval(AT_SECURE)): set-user-ID, set-group-ID or with file
// capabilities, by a user with fewer privileges than the program has.
bool startedInSecureMode();

// Closes every descriptor above standard error, so that nothing the starter
// left open (a listening socket of its own, a file it wants written, a
// descriptor it means to read through) is ever used. Meant for the very
// start of a program's main, before it opens anything it keeps. Throws
// std::system_error when the kernel refuses close_range (before Linux 5.9):
// a program that cannot shed them should not go on.
void closeInheritedDescriptors();

}  // namespace orvo::platform::os
