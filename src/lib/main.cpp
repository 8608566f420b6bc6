#include "lib/run.h"

int main(int argc, char** argv) {
    mx::set_program_args(argc, argv);
    mx::run();
    return 0;
}
