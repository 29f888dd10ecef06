#include "sim/common/appliance_programs.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "sim/common/sim_files.hpp"

namespace tavo::sim {

namespace {

// Shared with the stand-ins of the machine's own commands (sim/tool/standins.cpp).
std::string calls_path(const std::string &root) { return state_dir(root) + "/commands.log"; }
std::string disks_dir(const std::string &root) { return state_dir(root) + "/disks"; }

// One word for the shell, whatever the root holds.
std::string shell_quote(std::string_view s)
{
    // Wraps s in single quotes and turns each embedded quote into '\'' (close, escaped quote,
    // reopen), so a root path with blanks or quotes stays one shell word; for example it's becomes
    // 'it'\''s'.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Parent directories are created first and their error is ignored, since a real problem shows up
// when the open fails. The inner block closes the stream before chmod sets the mode. Returns false
// on a failed open, write or chmod.
bool write_text(const std::string &path, std::string_view text, mode_t mode)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out)
            return false;
    }
    return chmod(path.c_str(), mode) == 0;
}

// Every stand-in starts by appending its call to the shared record.
std::string script_head(const std::string &root, std::string_view program)
{
    // printf '%s\n' with "$*" writes the program path and the arguments joined by single blanks as
    // one line. The log path is shell-quoted, but the program name is placed inside double quotes
    // as given.
    return "#!/bin/sh\n"
           "printf '%s\\n' \"" + std::string(program) + " $*\" >> " +
           shell_quote(calls_path(root)) + "\n";
}

// Lines starting with # or ; are skipped. The key is the text before the first =, with blanks and
// carriage returns trimmed. The first matching value is printed, trimmed and stripped of one pair
// of enclosing double quotes, so name = "box" prints box.
const char kGetKeyValueBody[] = R"(
[ -r "$1" ] || exit 1
awk -v k="$2" '
  /^[#;]/ { next }
  { i = index($0, "="); key = (i ? substr($0, 1, i - 1) : $0)
    gsub(/^[ \t\r]+|[ \t\r]+$/, "", key) }
  key == k && i {
    v = substr($0, i + 1); gsub(/^[ \t\r]+|[ \t\r]+$/, "", v)
    if (length(v) >= 2 && v ~ /^".*"$/) v = substr(v, 2, length(v) - 2)
    print v; exit }' "$1"
)";

// -N<n> gives the partition number, and the last argument not starting with - gives the device.
// The disk name is the device path after its last slash, so /dev/hda with -N1 looks up /dev/hda1
// in DISKS/hda. DISKS is set by install_storage_programs ahead of this body.
const char kSfdiskBody[] = R"(
n=; dev=
for a; do
  case $a in -N*) n=${a#-N} ;; -*) ;; *) dev=$a ;; esac
done
disk=${dev##*/}
[ -r "$DISKS/$disk" ] || { echo "$dev: No such file or directory" >&2; exit 1; }
awk -v p="/dev/$disk$n" '$1 == p { print; exit }' "$DISKS/$disk"
)";

}  // namespace

bool install_storage_programs(const std::string &root)
{
    std::error_code ec;
    std::filesystem::create_directories(state_dir(root), ec);
    return write_text(root + "/bin/get_key_value",
                      script_head(root, "/bin/get_key_value") + kGetKeyValueBody, 0755) &&
           write_text(root + "/sbin/sfdisk",
                      script_head(root, "/sbin/sfdisk") + "DISKS=" +
                          shell_quote(disks_dir(root)) + "\n" + kSfdiskBody,
                      0755);
}

bool install_network_programs(const std::string &root)
{
    std::error_code ec;
    std::filesystem::create_directories(state_dir(root), ec);
    return write_text(root + "/etc/rc.network", script_head(root, "/etc/rc.network") + "exit 0\n",
                      0755);
}

bool install_service_programs(const std::string &root)
{
    std::error_code ec;
    std::filesystem::create_directories(state_dir(root) + "/pids", ec);
    const std::string pids = shell_quote(state_dir(root) + "/pids");
    const std::string mail_status = shell_quote(state_dir(root) + "/mail_status");
    // The && chain stops at the first file that fails, so later programs are left unwritten. pidof
    // and tavomail call the host's /bin/cat directly rather than ROOT/bin/cat, so their reads are
    // not recorded as extra calls.
    return write_text(root + "/bin/kill",
                      script_head(root, "/bin/kill") +
                          "for a; do case $a in -*) ;; *) exit 0 ;; esac; done\nexit 1\n",
                      0755) &&
           write_text(root + "/bin/pidof",
                      script_head(root, "/bin/pidof") + "[ -r " + pids + "/\"$1\" ] && exec /bin/cat " +
                          pids + "/\"$1\"\nexit 1\n",
                      0755) &&
           write_text(root + "/bin/cat", script_head(root, "/bin/cat") + "exec /bin/cat \"$@\"\n", 0755) &&
           write_text(root + "/usr/tavo/etc/rc.d/S84rsyncd.sh",
                      script_head(root, "/usr/tavo/etc/rc.d/S84rsyncd.sh") + "exit 0\n", 0755) &&
           write_text(root + "/usr/tavo/bin/tavomail",
                      script_head(root, "/usr/tavo/bin/tavomail") + "[ -r " + mail_status + " ] && exit \"$(/bin/cat " +
                          mail_status + ")\"\nexit 0\n",
                      0755) &&
           write_text(root + "/var/run/crond.pid", "4242\n", 0644) &&
           write_text(state_dir(root) + "/pids/ftpd", "4343\n", 0644);
}

bool set_disk_listing(const std::string &root, std::string_view disk, std::string_view lines)
{
    return write_text(disks_dir(root) + "/" + std::string(disk), lines, 0644);
}

// A missing log gives an empty list because the stream fails at once.
std::vector<std::string> read_program_calls(const std::string &root)
{
    std::vector<std::string> out;
    std::ifstream in(calls_path(root));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

void clear_program_calls(const std::string &root)
{
    std::error_code ec;
    // Removing with an error_code means a log that does not exist yet is not an error.
    std::filesystem::remove(calls_path(root), ec);
}

}  // namespace tavo::sim
