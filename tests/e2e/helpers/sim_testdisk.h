/* The request of the simulator tests' disk device (sim_testdisk.cpp). */
#ifndef TAVO_TESTS_SIM_TESTDISK_H
#define TAVO_TESTS_SIM_TESTDISK_H

#include <stdint.h>
#include <sys/ioctl.h>

#define SIMDISK_GETSIZE _IOR('S', 1, uint32_t)

#endif
