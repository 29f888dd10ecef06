// The final step of both flash kinds: the package's library archive goes to the volume.
#pragma once

namespace tavo {

// Moves hda1.tgz of the update directory, when there is one, to TavoUpgrade.tar.gz on the
// volume. A failure is logged under the operation op and otherwise ignored.
void move_library_archive(const char *op);

}  // namespace tavo
