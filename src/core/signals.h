// The process's signals. One thread takes SIGINT, SIGTERM and SIGHUP for the whole life of the
// process and every other thread keeps them blocked, so what a signal does depends on where the
// agent is, not on which thread the kernel picked or on what the main thread is blocked in:
//   - SIGHUP (a terminal hang-up, a log rotation's habit) writes the log file's buffer out; the
//     agent goes on.
//   - SIGINT and SIGTERM end the process at once while start-up still runs (a hung serial-number
//     command must not make the agent unkillable); once the shutdown wait has subscribed, they go
//     into its queue, which has room for one signal: more while it is full are dropped, so a second
//     interrupt during the stop sequence does not end the process half-way.
// SIGPIPE is ignored: a reader of standard output that went away becomes a failed write there.
#pragma once

namespace core {

/// Ignores SIGPIPE, blocks SIGINT, SIGTERM and SIGHUP in the caller and starts the signal thread.
/// Call before any other thread exists: threads inherit the blocked set. Repeated calls do nothing.
void StartSignalThread();

/// From now on SIGINT and SIGTERM go to the shutdown queue instead of ending the process; this
/// stays in force until the process ends.
void SubscribeShutdownSignals();

/// Takes the signal waiting in the shutdown queue, waiting in the kernel until one comes or
/// WakeShutdownWait is called; 0 for a wake-up without a signal.
int WaitShutdownSignal();

/// Called right before this process replaces its image. False when a stop has been requested (it
/// is queued or being carried out): the caller must not replace the image but let the orderly stop
/// run. Otherwise every SIGINT or SIGTERM from now on is left pending in the kernel, where it
/// survives the replacement, for the new image to take (it must subscribe before starting the
/// signal thread to stop in order rather than end by the signal).
bool BeginImageHandover();
/// The image was not replaced after all (tests, or a failed exec that ends the process anyway).
void EndImageHandover();

/// Ends the present (or the next) WaitShutdownSignal without a signal: an orderly stop from inside
/// the process.
void WakeShutdownWait();

}  // namespace core
