#include <cstdlib>

#include "lib/run.h"

int main(int argc, char** argv) {
    // The web processes, which inherit this, play the overlay's tones through GStreamer, whose
    // code generator writes the code it makes to a file under XDG_RUNTIME_DIR or the home
    // folder: on a full home with no runtime folder, the first tone killed the recorder page's
    // process and the dictation with it. Its plain code plays a tone just as well.
    setenv("ORC_CODE", "backup", 0);
    // The pages are small and painted in the web processes' own memory: drawing their layers
    // through OpenGL set up a GL context with its buffers and threads in the recorder page's
    // process the first time the overlay showed, about 22 MiB kept for the program's life.
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    mx::set_program_args(argc, argv);
    mx::run();
    return 0;
}
