// Stand-ins for the appliance's own programs that the volume check and the bond
// settings run: each records how it was called and answers from files under the root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavo::sim {

// Writes ROOT/bin/get_key_value and ROOT/sbin/sfdisk:
//  - get_key_value FILE KEY prints the key's value (quotes removed), nothing when absent;
//  - sfdisk -l -uS -N<n> DEV prints the line of the disk listing whose first field is
//    /dev/<disk><n> (see set_disk_listing), nothing when there is none.
bool install_storage_programs(const std::string &root);
// Writes ROOT/etc/rc.network, which only records the call.
bool install_network_programs(const std::string &root);

// The programs through which the library acts on daemons and the outside world, so
// that no test signals or starts a process of the machine:
//  - ROOT/bin/kill records its arguments and fails only without a process id;
//  - ROOT/bin/pidof NAME prints the pids in ROOT/.sim/pids/NAME (fails when absent);
//  - ROOT/bin/cat records the files it prints (the pid files);
//  - ROOT/usr/tavo/etc/rc.d/S84rsyncd.sh, the rsync service script;
//  - ROOT/usr/tavo/bin/tavomail, the notification-mail sender, which exits with the
//    status in ROOT/.sim/mail_status (0 when absent).
// Also writes the pid files of crond and ftpd with made-up numbers.
bool install_service_programs(const std::string &root);

// The listing the sfdisk stand-in prints from: one line per partition, as
// "/dev/hda1 start end size type ...". Malformed lines are printed as they are.
bool set_disk_listing(const std::string &root, std::string_view disk, std::string_view lines);

// The calls recorded so far in ROOT/.sim/commands.log, one per line: the program's
// appliance path, then its arguments separated by single blanks.
std::vector<std::string> read_program_calls(const std::string &root);
void clear_program_calls(const std::string &root);

}  // namespace tavo::sim
