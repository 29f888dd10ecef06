// Pieces of the write phase that both flash paths use.
#pragma once

#include <cstdint>
#include <string>

namespace tavo::flash {

// "<update directory>/b@ckup/mtd_<name>", as the backup names the copy of each entry.
std::string backup_copy(const char *szOldName);

// Compares the first ullLength bytes of szSrc with what szDst holds, in chunks of cbBuf
// bytes, with the messages of UPDTVerifyFile named as op's; a source shorter than that
// fails. Reports no progress. Returns 0 or -1.
int compare_head(const char *op, const char *szSrc, const char *szDst, uint64_t ullLength, unsigned int cbBuf);

}  // namespace tavo::flash
