// Progress of the write phase: 60 at its start, 100 when every byte is written and read back.
#pragma once

namespace tavo::flash {

// Reports phase 'P' with 60 + done * 40 / total (60 while there is nothing to count).
void report_write_progress();

}  // namespace tavo::flash
