// SPDX-License-Identifier: GPL-2.0
/*
 * Registers a "physmap-flash" platform device over a range of physical addresses, so that
 * the kernel's own physmap driver probes the flash chip there (qemu's pflash is a CFI NOR
 * chip) and registers it as an MTD device. Boards describe their flash in a device tree;
 * a PC has none, and this kernel has no physmap module parameters.
 */
#include <linux/module.h>
#include <linux/mtd/physmap.h>
#include <linux/platform_device.h>

static unsigned long base;
static unsigned long size;
static int width = 1;
module_param(base, ulong, 0444);
MODULE_PARM_DESC(base, "physical address of the flash");
module_param(size, ulong, 0444);
MODULE_PARM_DESC(size, "bytes of flash");
module_param(width, int, 0444);
MODULE_PARM_DESC(width, "bank width in bytes");

static struct platform_device *flash;

static int __init flashdev_init(void)
{
	struct physmap_flash_data data = { .width = width, .probe_type = "cfi_probe" };
	struct resource res = DEFINE_RES_MEM(base, size);

	if (!size)
		return -EINVAL;
	flash = platform_device_register_resndata(NULL, "physmap-flash", 0, &res, 1, &data, sizeof(data));
	return PTR_ERR_OR_ZERO(flash);
}

static void __exit flashdev_exit(void)
{
	platform_device_unregister(flash);
}

module_init(flashdev_init);
module_exit(flashdev_exit);
MODULE_DESCRIPTION("physmap platform device for a CFI flash at a given address");
MODULE_LICENSE("GPL");
