/*
 * Passes the arguments to qvn::worker_main and returns its result as exit code.
 */
#include "worker_main.h"

int main(int argc, char** argv) { return qvn::worker_main(argc, argv); }
