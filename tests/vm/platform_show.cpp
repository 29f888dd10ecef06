// platform_show raid DEVICE | net: prints the RAID array or the network interfaces and
// bond0 as the platform library reads them, one "key value" line each, for comparing the
// library's view with the kernel's.
#include <cstdio>
#include <cstring>

#include "sdk/core/sys_path.hpp"
#include "sdk/system/net.h"
#include "sdk/system/raid.h"

namespace {

int show_raid(const char *device)
{
    RaidInfo *info = nullptr;
    const int rc = raid_info_get(tavo::sys_path(device).c_str(), &info);
    printf("result %d\n", rc);
    if (rc != 1)
        return 1;
    printf("level %d\nstatus %d\nsync %d %d %d\nslots %d\narray_bytes %llu\ndevice_bytes %llu\n", info->level,
           info->status, info->sync.state, info->sync.counter1, info->sync.counter2, info->slots,
           static_cast<unsigned long long>(info->arraySize), static_cast<unsigned long long>(info->devSize));
    for (const RaidDisk *d = info->pDisks; d; d = d->pNext)
        printf("member %s %d\n", d->szPath, d->state);
    RaidInfoFree(info);
    return 0;
}

int show_net()
{
    NetIfInfo ifs[8];
    const int n = net_get_interface_info(ifs, 8, NET_IF_ALL);
    for (int i = 0; i < n; ++i)
        printf("up %s link %d\n", ifs[i].szName, ifs[i].link);
    LinkAggrInfo bond;
    if (net_link_aggr_get("bond0", &bond) != 0)
        return 1;
    printf("bond0 mode %d slaves", bond.mode);
    for (int i = 0; i < bond.count; ++i)
        printf(" %s", bond.szSlaves[i]);
    printf("\nbond0 mtu %d\n", net_get_mtu_setting("bond0"));
    return n < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "raid") == 0)
        return show_raid(argv[2]);
    if (argc == 2 && strcmp(argv[1], "net") == 0)
        return show_net();
    fprintf(stderr, "usage: platform_show raid /dev/mdN | net\n");
    return 2;
}
