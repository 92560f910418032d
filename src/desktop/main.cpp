/*
 * Passes the command line to runMain and exits with its result.
 */
#include "desktop/startup.h"

int main(int argc, char** argv) { return corvane::desktop::runMain(argc, argv); }
