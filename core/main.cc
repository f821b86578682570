// Program entry.
#include "core/runtime.h"

// The result of RunProgram becomes the exit status of the process.
int main(int argc, char** argv) { return qv::RunProgram(argc, argv); }
