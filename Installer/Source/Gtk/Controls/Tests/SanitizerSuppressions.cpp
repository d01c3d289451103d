// The sanitizers' suppressions for this test program only (GTK's test
// program; no other program links this file).
//
// LeakSanitizer: fontconfig keeps its configuration, font sets and pattern
// caches (loaded for Pango's text layout) for the life of the process and
// frees them only in FcFini, which GTK never calls; LeakSanitizer reports
// them at exit.
//
// ThreadSanitizer: Pango loads fontconfig's configuration on a thread of
// its own ("[pango] FcInit") and hands it to the main thread through GLib's
// futex-based locks; neither GLib nor fontconfig is built with the
// sanitizer, so it sees fontconfig's objects made on one thread and used on
// the other without the hand-over, inside fontconfig itself.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

extern "C" const char* __tsan_default_suppressions()
{
    return "race:libfontconfig.so\n";
}
