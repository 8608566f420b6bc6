#include "lib/run.h"

int main() {
    mx::run();
    return 0;
}
