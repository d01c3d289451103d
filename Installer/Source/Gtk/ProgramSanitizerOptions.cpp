// The installer program's defaults under AddressSanitizer (built only into
// the program, and only with a module to load).
//
// GTK, WebKitGTK and the libraries below them come with the windowed module,
// loaded after start, so their thread-local data is dynamic TLS handed out
// by __tls_get_addr. The sanitizer's own record of those blocks misreads
// this C library's thread vectors (it noted ranges such as
// 0x400000165-0xc00001267), and the leak check at exit then now and then
// crashed scanning them. Without that record the leak check still reaches
// every such block: through the thread vector, which the thread's static
// TLS points to, and which is scanned with it.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0";
}
#endif
