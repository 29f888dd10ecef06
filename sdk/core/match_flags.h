/* Match flags of the line operations and of the key getter. */
#ifndef TAVO_SDK_CORE_MATCH_FLAGS_H
#define TAVO_SDK_CORE_MATCH_FLAGS_H

#define OP_FIND_LAST   0x1
#define OP_FIND_PREFIX 0x2
#define OP_FIND_SUFFIX 0x4
#define OP_ADD_AFTER   0x100
#define OP_ADD_TAIL    0x200
#define OP_FIND_NOCASE 0x400

#endif
