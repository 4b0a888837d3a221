// Entry point of the desktop program.
#include "app/start.h"

int main(int argc, char** argv) { return vorlek::run_app(argc, argv); }
