// Compiled into every program that links the X test bench: fontconfig, Xft and Xlib keep
// caches for the life of the process, which the leak checker would report at exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libXft.so\n"
           "leak:libX11.so\n"
           "leak:libfreetype.so\n";
}
