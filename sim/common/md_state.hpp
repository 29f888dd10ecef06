// The simulated software RAID arrays (/dev/mdN): their description is kept in the kernel
// settings (sim_config.hpp), their member directories as files under the root.
//
//   mdN:running=1|0        assembled; 0 makes the array requests fail with ENODEV
//   mdN:level=L            kernel level (-1 linear, 0, 1, 4, 5, 6, ...)
//   mdN:size_kib=K         array size in the array information
//   mdN:raid_disks=N       member slots
//   mdN:dev_bytes=B        size of the block device
//   mdN:sync=W0,W1,W2      the words of the appliance's sync-status request
//   mdN:info_errno=E, mdN:size_errno=E, mdN:sync_errno=E   fail that request with E
//
// The node /dev/mdN exists (can be opened) while mdN:running is set at all.
#pragma once

#include <string>
#include <vector>

namespace tavo::sim {

struct MdMember {
    std::string name;   // kernel name, "sda1": ROOT/sys/block/mdN/md/dev-sda1
    std::string state;  // first line of its state file, "in_sync"
    std::string slot;   // first line of its slot file; no file when empty
};

struct MdArray {
    unsigned number = 0;
    bool running = true;
    int level = 1;
    unsigned long long size_kib = 0;
    int raid_disks = 2;
    unsigned long long dev_bytes = 0;
    int sync[3] = {0, 0, 0};
    std::vector<MdMember> members;
};

// Replaces the description and the member directories of array.number.
bool write_md_array(const std::string &root, const MdArray &array);

}  // namespace tavo::sim
