// The progress of a child process that a test kills at a random moment.
//
// The child writes one byte to a pipe after each step it has finished; the
// test waits for some steps, kills the child, and counts what it finished.
#pragma once

namespace orvo::testing {

// Waits until `count` bytes have come through `progress`, the pipe's read
// end; false when it ends, or fails, before.
bool awaitProgress(int progress, int count);

// The number of bytes that come through `progress` until it ends: the steps
// a child finished after the waiting, once the child is gone.
long drainProgress(int progress);

}  // namespace orvo::testing
