// InterruptSignals: the signals that ask a run to end: SIGINT (the
// interrupt key), SIGTERM (a kill, a session that ends) and SIGHUP (the
// terminal closed). While an InterruptSignals object lives none of them ends
// the process. The handler does two things only, both safe in a handler: it
// records the first signal in a lock-free flag and writes a byte to a pipe,
// whose read end becomes readable.
//
// Who acts on them:
//   - the engine's cancel check (InstallerEngine::IsCanceled) reads the flag,
//     so a running pass stops at its next operation, on whatever thread;
//     once the commit has begun the flag no longer cancels anything: the
//     commit and the script's last pass finish, and the run then ends
//     without waiting for anyone;
//   - the application's loops (InstallerApp) and the console's prompts watch
//     the pipe and answer every question that is up, or comes later, with
//     its cancel answer.
// The flag stays set for the rest of the process: one signal cancels the
// whole run; further signals change nothing.
//
// SIGPIPE is ignored while the object lives, so that output to a pipe whose
// reader went away (a "| tee" closed with the terminal) fails as a write
// instead of ending the process in the middle of an install.
#pragma once

class InterruptSignals {
public:
    // Installs the handlers; one object at a time.
    InterruptSignals();
    // Puts back the handlers that were there before; the flag stays.
    ~InterruptSignals();
    InterruptSignals(const InterruptSignals&) = delete;
    InterruptSignals& operator=(const InterruptSignals&) = delete;

    // The first signal that arrived (SIGINT, SIGTERM or SIGHUP), 0 when none
    // did. Any thread.
    static int Pending();
    // Readable once a signal arrived, until Drain; -1 while no object lives.
    static int Descriptor();
    // Empties the pipe; the flag stays.
    static void Drain();
    // Clears the flag and empties the pipe (a test's next case).
    static void Forget();
    // "SIGINT", "SIGTERM", "SIGHUP", or "a signal".
    static const char* Name(int signal);
};
