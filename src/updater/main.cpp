/*
 * Program entry: passes the arguments to run_main and returns its result.
 */
#include "cli.h"

int main(int argc, char** argv) { return orvik::updater::run_main(argc, argv); }
