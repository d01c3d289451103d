// LeakSanitizer's suppressions for this test program only: fontconfig keeps
// its configuration, font sets and pattern caches (loaded for Pango's text
// layout) for the life of the process and frees them only in FcFini, which
// GTK never calls; LeakSanitizer reports them at exit.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
