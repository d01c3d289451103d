// The operations' side of the script's element table: each operation
// class's Create factory, registered as its kind's default factory in
// FileListElements. The parser sits below the operations, so it cannot
// name their classes; a program that parses scripts with the real
// operations calls RegisterFileOperations() before its first parse (the
// installer's start-up does it first thing). A parse without it makes
// nothing and reports each operation as not available.
#pragma once

// Sets the default factory of every operation kind. Idempotent and safe to
// call from several threads at once.
void RegisterFileOperations();
