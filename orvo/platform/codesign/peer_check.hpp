// The code-signature check of the process at the other end of a socket.
//
// A listener admits a connection only when the peer's executable satisfies
// the listener's requirement. The peer is named by a pidfd (SO_PEERPIDFD), so
// that it cannot be confused with a later process that reuses its pid; its
// executable is opened through /proc/<pid>/exe, never through the path that
// link names, and that very descriptor is verified.
//
// A pid is not an audit token: a process can connect, hand the socket to a
// child and then exec a trusted binary, and once a process has exited its pid
// may be given to another. Callers that serve many messages on a connection
// therefore hold it to the process verified here, not to its number: every
// message must carry that pid (SO_PASSCRED) and, when it is read, that
// process must not have exited (hasExited), since while it lives its pid
// belongs to no one else.
//
// The connecting side checks the serving process the same way, named by the
// pidfd that came with the listener's ready packet (SCM_PIDFD): verifyProcess.
//
// In a hardened build (hardening.hpp) a peer whose requirement names the
// identifier of a hardened role is checked by its groups instead, and its
// file is never read: a hardened program is not dumpable, so nobody of the
// same user may open its /proc/<pid>/exe.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string_view>

#include "orvo/platform/codesign/codesign.hpp"
#include "orvo/platform/codesign/requirement.hpp"
#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::codesign {

// The pid of the process at the other end of the connected AF_UNIX socket
// `connectedSocket` when its executable satisfies `requirement`; nothing when
// it does not, when the peer has gone, when its executable cannot be read, or
// when any step of the check fails. Never throws. Results of verifying an
// executable are cached by (device, inode, size, mtime, ctime), so that a
// repeated check of the same file costs one fstat and no hashing. A file
// without a cached verdict is hashed on the verifier's check threads while
// the caller waits, for at most Verifier::kCheckTimeout, after which the
// peer fails; verifyPeerAsync does not wait at all.
std::optional<pid_t> verifyPeer(int connectedSocket, const Requirement& requirement);

// The same for a requirement given as text; a text that does not parse admits
// nobody.
std::optional<pid_t> verifyPeer(int connectedSocket, std::string_view requirementText);

// The same check with `verifier`'s trust anchors and cache in place of the
// process-wide ones (Verifier::shared()).
std::optional<pid_t> verifyPeer(int connectedSocket, const Requirement& requirement,
                                Verifier& verifier);

// The same check of the process that `pidfd` names, whose pid is `pid` (as a
// message's credentials gave it): `pid` when it satisfies `requirement` and
// `pidfd` still names a live process with that pid afterwards. Never throws.
std::optional<pid_t> verifyProcess(int pidfd, pid_t pid, const Requirement& requirement);
std::optional<pid_t> verifyProcess(int pidfd, pid_t pid, const Requirement& requirement,
                                   Verifier& verifier);

// The kernel's word on processes, for every check of a peer in this
// process: who is at the other end of a socket, and whether a process that
// a pidfd names has exited.

// The effective uid of this process, read once.
uid_t ourUid();

// The credentials of the process that connected (or created) the peer end
// of the connected socket `connectedSocket` (SO_PEERCRED); nothing when the
// kernel gives none.
std::optional<ucred> peerCredentials(int connectedSocket);

// A pidfd for that same process (SO_PEERPIDFD, Linux 6.5); an invalid one
// when the kernel cannot give it.
os::UniqueFd peerPidfd(int connectedSocket);

// A pidfd for the process `pid` now (pidfd_open); an invalid one when there
// is none.
os::UniqueFd openPidfd(pid_t pid);

// Whether the process that `pidfd` names has exited (a zombie counts), asked
// without waiting. An invalid pidfd counts as exited.
bool hasExited(int pidfd);

// What an asynchronous check hands on: the pid that passed, or nothing.
using PeerCheckDone = std::function<void(std::optional<pid_t>)>;

// The same check, with the verdict handed to `done` exactly once: at once
// on the calling thread when the peer's executable has a cached verdict or
// fails before any hashing; otherwise from one of `verifier`'s check
// threads, and within Verifier::kCheckTimeout (see
// Verifier::verifyDescriptorAsync). A thread that serves connections thus
// never hashes a file, and never waits for another peer's check. The socket
// is not used after the call returns. `done` must not throw.
void verifyPeerAsync(int connectedSocket, const Requirement& requirement, Verifier& verifier,
                     PeerCheckDone done);

// The same for the process that `pidfd` names, whose pid is `pid`, as
// verifyProcess checks it. A process checked by its hardened role reads no
// file, and is answered at once.
void verifyProcessAsync(os::UniqueFd pidfd, pid_t pid, const Requirement& requirement,
                        Verifier& verifier, PeerCheckDone done);

}  // namespace orvo::platform::codesign
