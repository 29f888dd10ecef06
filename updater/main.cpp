/*
 * Passes the arguments to UPDTMain and exits with its result.
 */
#include "updater/updater.h"

int main(int argc, char **argv) { return UPDTMain(argc, argv); }
