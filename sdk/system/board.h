/* Board class of the appliance. */
#ifndef TAVO_SDK_SYSTEM_BOARD_H
#define TAVO_SDK_SYSTEM_BOARD_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1 on a junior board, else 0. */
int TAVOIsJuniorBoard(void);

#ifdef __cplusplus
}
#endif

#endif
