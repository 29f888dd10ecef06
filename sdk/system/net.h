/* Network interfaces of the appliance: listing, bonding and MTU. */
#ifndef TAVO_SDK_SYSTEM_NET_H
#define TAVO_SDK_SYSTEM_NET_H

#include "sdk/core/sz_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NET_IFNAME_LEN 16

/* Kinds of net_get_interface_info; loopback, point-to-point and down interfaces never count. */
#define NET_IF_NO_MASTERS 1 /* bond masters left out */
#define NET_IF_NO_SLAVES  2 /* bond slaves left out */
#define NET_IF_ALL        3

#define NET_LINK_UP 2

typedef struct {
    char szName[NET_IFNAME_LEN];
    unsigned char mac[6];
    char szIp[70];
    int link;  /* NET_LINK_UP when running, else 0 */
    int flags; /* interface flags, sign-extended from 16 bits */
} NetIfInfo;

/* LinkAggrInfo.mode */
#define NET_BOND_NONE          0
#define NET_BOND_8023AD        1
#define NET_BOND_ALB           2
#define NET_BOND_ACTIVE_BACKUP 3

#define NET_BOND_MAX_SLAVES 8

typedef struct {
    char szName[NET_IFNAME_LEN];
    int mode;
    int partnerless; /* mode NET_BOND_8023AD only: 1 when no partner is known */
    int count;
    char szSlaves[NET_BOND_MAX_SLAVES][NET_IFNAME_LEN]; /* sorted by strcmp */
} LinkAggrInfo;

typedef struct {
    int speed;  /* 10, 100, 1000 or -1 */
    int duplex; /* 0 half, 1 full, -1 unknown */
    int mtu;    /* -1 when unknown */
} EthInfo;

/* Interfaces that are up, sorted by name; a null array only counts. Count or -1. */
int net_get_interface_info(NetIfInfo *pInfo, int max, int kind);

/* The bond as the kernel runs it; a name without a bond reads as mode NET_BOND_NONE. */
int net_link_aggr_get(const char *bond, LinkAggrInfo *pInfo);
/* Appends the bond's slave names to *pplist; how many, or -1. */
int net_link_aggr_phy_get(const char *bond, PSZLIST *pplist);
/* Adds a slave name and keeps the names sorted. */
int net_link_aggr_opt_slave_add(LinkAggrInfo *pInfo, const char *slave);
/* Rewrites the interface files for the wanted bond (mode NET_BOND_NONE dissolves it)
 * and restarts the network; does nothing when that bond is already in place. */
int net_link_aggr_set(const LinkAggrInfo *pWanted);

int net_get_eth_info(EthInfo *pInfo, const char *ifname);
/* Current MTU; 0 when the kernel refuses the query, -1 on a bad name. */
int net_get_mtu_setting(const char *ifname);
/* Sets the MTU of the running interface. */
int net_set_mtu_eth(const char *mtu, const char *ifname);
/* Stores "NAME_mtu" in /etc/tavoinfo.conf. */
int net_conf_set_mtu_value(const char *mtu, const char *ifname);
/* Applies the MTU on a gigabit link, then stores it; slower links only store it. */
int net_set_mtu_value(const char *mtu, const char *ifname);

#ifdef __cplusplus
}
#endif

#endif
