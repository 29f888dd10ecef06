// A simulated appliance flash, the board tables and an update directory for the tests
// of the flash writer. The tests run with the simulator preloaded, so the MTD nodes
// under the root are the simulated partitions.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/common/nor_flash.hpp"
#include "sim/common/nor_layout.hpp"
#include "tests/support/fixture.hpp"
#include "updater/flash/mtd/mtd.h"
#include "updater/flash/part_map.h"
#include "updater/updater.h"

namespace tavo::test {

class FlashTest : public ::testing::Test {
public:
    // Lays down a fresh flash of the board class with these partitions (the factory
    // layout when empty), fills the working tables and enters an empty update directory.
    void make_appliance(bool junior, std::vector<sim::nor::PartitionEntry> parts = {})
    {
        layout = parts.empty() ? sim::nor::board_layout(junior) : std::move(parts);
        ASSERT_EQ(sim::nor::lay_down(sys_root(), layout, 1), 0);
        UPDTInitBoardTables(junior);
        const std::string dir = rooted("/volume1/upd@te");
        remove_tree(dir);
        write_file(dir + "/VERSION", "buildnumber=\"1000\"\n");
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_NE(getcwd(gszUpdateDir, sizeof gszUpdateDir), nullptr);
        clear_syslog();
    }

    // The device of node n under the root.
    static std::string dev(int n) { return rooted("/dev/mtd" + std::to_string(n)); }
    static std::string fis_dev() { return rooted(gszDevMtdPartition); }

    // Writes an image file of the package; its bytes differ from what the flash holds.
    std::string add_image(const std::string &file, size_t bytes, uint32_t seed = 2)
    {
        std::string data = sim::nor::image_bytes(file, bytes, seed);
        write_file(std::string(gszUpdateDir) + "/" + file, data);
        return data;
    }

    // The directory as the run sequence reads it.
    std::vector<FISDIRENTRY> read_directory()
    {
        int needed = -1;
        const int n = TAVOMTDGetPartitionInfo(fis_dev().c_str(), nullptr, 0, &needed);
        EXPECT_GT(n, 0);
        std::vector<FISDIRENTRY> entries(static_cast<size_t>(n > 0 ? n : 0));
        if (n > 0) {
            EXPECT_EQ(TAVOMTDGetPartitionInfo(fis_dev().c_str(), entries.data(), needed, &needed), n);
        }
        return entries;
    }

    // The bytes a node shows now.
    std::string node_bytes(int n)
    {
        const sim::nor::Snapshot snap = flash.snapshot();
        const sim::nor::Extent e = snap.extents.at(static_cast<size_t>(n));
        return snap.bytes.substr(e.base - sim::nor::kFlashBase, e.size);
    }

    // The syslog texts captured since the appliance was made.
    static std::vector<std::string> log_texts()
    {
        std::vector<std::string> out;
        for (const auto &l : captured_syslog())
            out.push_back(l.text);
        return out;
    }

    std::vector<sim::nor::PartitionEntry> layout;
    sim::nor::Flash flash{sys_root()};
};

}  // namespace tavo::test
