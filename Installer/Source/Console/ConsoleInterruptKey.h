// ConsoleInterruptKey: the console's stop button. While an object lives,
// the interrupt key (SIGINT) no longer ends the program: each press makes
// a descriptor readable, which the front end's prompts and its progress bar
// watch. The main loop itself is the application's queue (MainThreadQueue).
#pragma once

class ConsoleInterruptKey {
public:
    // Installs the handler; one object at a time.
    ConsoleInterruptKey();
    // Restores the handler that was there before.
    ~ConsoleInterruptKey();
    ConsoleInterruptKey(const ConsoleInterruptKey&) = delete;
    ConsoleInterruptKey& operator=(const ConsoleInterruptKey&) = delete;

    // The descriptor that becomes readable when an interrupt key arrived
    // (read it with TakeInterrupt); for prompts that wait for input.
    int GetInterruptDescriptor() const { return m_interruptPipe[0]; }
    // True when an interrupt arrived since the last call (and clears it).
    bool TakeInterrupt();

private:
    int m_interruptPipe[2] = {-1, -1};
};
