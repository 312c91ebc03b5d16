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

/// Ends the present (or the next) WaitShutdownSignal without a signal: an orderly stop from inside
/// the process.
void WakeShutdownWait();

}  // namespace core
