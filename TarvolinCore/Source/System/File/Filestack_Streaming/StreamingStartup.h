// Start-up and shutdown of the streaming layer, and the small services
// other parts of the system ask about streamed files.
//
// InitializeStreaming loads the streaming manifest, starts the ".part"
// storage and its thread, creates the request queues and the per-file
// state table, starts the two background download threads, and pushes the
// streaming layer (StreamingLayer.h) onto the file stack once per process.
// It answers true when streaming runs (also when it already ran).
//
// Linux form: the process's working folder is never changed. Relative
// manifest names and the relative names inside manifests resolve against
// the streaming folder (SetStreamingFolder), which is what changing into
// it achieved; the caller's working folder is the same afterwards, and no
// other thread sees a different one meanwhile. "Failed to change working
// directory" is recorded when the streaming folder is not a folder (where
// changing into it would have failed).
//
// A failed start removes what it made (the queues and threads, the storage
// when this call started it, the manifest set and the name-key cache), so
// a later call starts clean. A data path that is not a folder is recorded
// and ignored: the streaming folder stays the manifest's.
//
// ShutdownStreaming stops the background part within a second, also with
// transfers in flight (they are abandoned and their waiting readers fail);
// the storage, its file registry and the manifest set stay. The full stop
// (StopStreamingCompletely, also the layer's Shutdown operation) then stops
// the storage and deletes the manifest set. The layer itself stays on the
// stack: without the name-key cache it finds nothing listed and passes
// every request on, so a later InitializeStreaming takes it up again.
//
// The failure texts go to the calling thread's error state with category
// 20: "InitializeStreaming - Failed to get working directory", "... -
// Failed to make absolute manifest path", "... - Invalid data path
// specified", "... - Failed to change working directory", "... - Could not
// load manifest", "... - Could not initialize storage", "... - Failed to
// restore working directory" (never: nothing is changed to restore).
#pragma once

#include <cstdint>

#include "System/File/File.h"

// manifest: a path (relative to the working folder, or absolute), an
// "http://" URL (any case), or null; dataPath: the folder of the streamed
// files, or null.
bool InitializeStreaming(const char* manifest, const char* dataPath);
// IsStreamingInitialized is the core's contact point (System/File/Streaming.h).
void ShutdownStreaming();
// ShutdownStreaming, StopStreamingStorage, DeleteManifestSet.
void StopStreamingCompletely();

// Whether the file was opened through streaming storage during this run
// (the file registry holds it). False while streaming is stopped, for a
// null path, for a listed file served complete from disk, and for one never
// opened. (Start-up's disk inputs ask it too: for them a false answer only
// skips the whole-file fetch before their first read.)
bool IsStreamedFile(const char* path);

// Deletes the tree below a folder, keeping the streamed files
// (IsStreamedFile) and the folders that hold them; the ".part" files are
// plain files here and go. Links are deleted as entries and never descended
// into; a folder that is itself a link is refused. True when everything,
// the folder too, is gone.
bool DeleteFolderTreeKeepingStreamedFiles(const char* folder);

// GetStreamedFilePartName and IsStreamedFileHandle are the core's contact
// points (System/File/Streaming.h); the streaming layer installs its answers
// there at start-up.
