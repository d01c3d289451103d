#pragma once
// The way to the main thread for code below the application: asynchronous
// URL downloads hand every callback operation of theirs to the main thread
// through here.
//
// The application installs its bridge once at start-up (its
// RunOnMainThread, which runs a call on the main thread, waiting or not);
// until then nothing can be posted. The bridge must run the calls it is
// given in the order they were posted, and keep running them in hidden mode
// too (asynchronous downloads wait for them).

namespace Tarvolin::MainThread {

// A call to run on the main thread.
using Function = void (*)(void* argument);

// The application's bridge: runs function(argument) on the main thread;
// with `wait` it returns only after the call has run (at once when called
// on the main thread).
using Bridge = void (*)(Function function, void* argument, bool wait);

// Installs the bridge (null removes it). Not to be changed while calls are
// being posted.
void SetBridge(Bridge bridge);

// True when a bridge is installed.
bool HasBridge();

// Posts function(argument) to the main thread without waiting. False when
// no bridge is installed; the call is then not made.
bool Post(Function function, void* argument);

} // namespace Tarvolin::MainThread
