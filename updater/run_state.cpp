// The run state, apart from the run sequence: a program that uses only the flash writer
// (or another single module) links that module, not the whole update.
#include "updater/updater.h"

char gszVolume[UPDT_VOLUME_LEN];
char gszUpdateDir[UPDT_DIR_LEN];
int gblGroupUpdate;
int gblJuniorBoard;
int gblNoInitrd;
int gblMtdDriverBuffer = 1;
