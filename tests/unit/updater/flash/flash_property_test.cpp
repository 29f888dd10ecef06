// Random packages on random flash layouts of both board classes, normal and group
// updates, some with the package's own directory image (agreeing with the plan or
// damaged) and some with a fault in the write phase. Whatever the package, a run ends in
// one of three ways: every partition holds its new image or its old data at the extent
// that the directory names, no two extents overlapping; or the package is refused, or
// the write is rolled back, and the flash and its directory are as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/unit/updater/flash/flash_fixture.hpp"
#include "updater/flash/patch_plan.h"
#include "updater/flash/patch_write.h"

using namespace tavo::test;
namespace nor = tavo::sim::nor;

namespace {

constexpr uint32_t kBlock = nor::kEraseSize;
constexpr int kCases = 200;

enum class Outcome { Updated, Refused, RolledBack };

class FlashPropertyTest : public FlashTest {
protected:
    std::mt19937 rng{20240517};

    uint32_t pick(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); }
    bool chance(int percent) { return pick(1, 100) <= static_cast<uint32_t>(percent); }

    // The board's partitions in table order (the node numbers), placed in a random
    // address order from the start of the flash: zImage first, the directory last, small
    // partitions, now and then a free block between two.
    std::vector<nor::PartitionSpec> random_layout(bool junior)
    {
        std::vector<nor::PartitionSpec> parts = nor::board_layout(junior);
        std::vector<size_t> order;
        for (size_t i = 0; i + 1 < parts.size(); ++i)
            if (parts[i].name != "zImage")
                order.push_back(i);
        std::shuffle(order.begin(), order.end(), rng);
        order.insert(order.begin(), 1);
        order.push_back(parts.size() - 1);
        uint32_t base = nor::kFlashBase;
        for (size_t i : order) {
            nor::PartitionSpec &p = parts[i];
            if (i != 1 && chance(10))
                base += kBlock;
            p.size = (UPDTIsFixedPartition(p.name.c_str()) ? 1 : pick(1, 3)) * kBlock;
            p.base = base;
            p.data_length = i + 1 == parts.size() ? static_cast<uint32_t>(parts.size() * FIS_ENTRY_SIZE)
                                                  : pick(1, p.size);
            base += p.size;
        }
        return parts;
    }

    // Image sizes for some partitions: mostly what fits the partition, now and then
    // larger (so that others must give blocks), whole blocks, or empty.
    std::map<std::string, size_t> random_images()
    {
        std::map<std::string, size_t> images;
        for (int j = 0; j < gnPatchInfo; ++j) {
            const std::string file = gPatchInfo[j].file;
            if (file == "FIS Directory")
                continue;
            const bool fixed = UPDTIsFixedPartition(gPatchInfo[j].part);
            if (!chance(fixed ? 10 : 50))
                continue;
            const uint32_t size = layout[static_cast<size_t>(j)].size;
            if (chance(3))
                images[file] = 0;
            else if (chance(15))
                images[file] = pick(1, size / kBlock + 1) * kBlock;
            else
                images[file] = chance(70) ? pick(1, size) : pick(1, size + (fixed ? 0x100 : 2 * kBlock));
        }
        return images;
    }

    // The directory that the plan will write: the adjusted records, in table order or
    // shuffled; the directory's own data length is any (the write phase sets it).
    std::vector<nor::PartitionSpec> planned_directory()
    {
        std::vector<PATCHINFO> recs(gPatchInfo, gPatchInfo + gnPatchInfo);
        if (UPDTNeedResize(recs.data(), gnPatchInfo)) {
            EXPECT_EQ(ErrUPDTAdjustPartitionSize(recs.data(), gnPatchInfo), 0);
        }
        std::vector<nor::PartitionSpec> parts;
        for (const PATCHINFO &r : recs)
            parts.push_back({r.part, r.start, r.size, r.datalen});
        parts.back().data_length = pick(0, 0x10000);
        if (chance(30))
            std::shuffle(parts.begin(), parts.end(), rng);
        return parts;
    }

    // A directory image that must be refused, made from one that agrees with the plan.
    std::string damaged_directory(std::vector<nor::PartitionSpec> parts, std::string &how)
    {
        const size_t k = pick(0, static_cast<uint32_t>(parts.size() - 1));
        const std::string good = nor::directory_image(parts);
        switch (pick(0, 8)) {
        case 0:
            how = "cut";
            return good.substr(0, pick(0, static_cast<uint32_t>(good.size() - 1)));
        case 1:
            how = "zeros";
            return std::string(pick(256, 4096), '\0');
        case 2:
            how = "no end mark";
            return nor::encode_directory(parts);
        case 3:
            how = "moved entry";
            parts[k].base += kBlock;
            break;
        case 4:
            how = "grown entry";
            parts[k].size += kBlock;
            break;
        case 5: {
            how = "other data length";
            // Not the directory's own, which the write phase sets.
            const size_t m = parts[k].name == "FIS Directory" ? (k + 1) % parts.size() : k;
            parts[m].data_length ^= 1;
            break;
        }
        case 6:
            how = "missing entry";
            parts.erase(parts.begin() + static_cast<long>(k));
            break;
        case 7:
            how = "entry twice";
            parts.push_back(parts[k]);
            break;
        default:
            how = "absurd sizes";
            for (auto &p : parts)
                p = {p.name, 0xFFFF0000, 0xFFFFFFFF, 0xFFFFFFFF};
        }
        return nor::directory_image(parts);
    }

    // One fault, or three on a partition with a new image so that all its attempts fail.
    std::string random_fault()
    {
        static const char *const kinds[] = {"write", "erase", "unlock", "place", "entry", "read"};
        std::vector<int> rewritten;
        for (int j = 0; j < gnPatchInfo; ++j)
            if (gPatchInfo[j].fneedupdate == 1)
                rewritten.push_back(j);
        const uint32_t kind = pick(0, 9);
        if (kind < 4 && !rewritten.empty()) {
            const int node = rewritten[pick(0, static_cast<uint32_t>(rewritten.size() - 1))];
            const std::string rule = std::string("fail ") + kinds[pick(0, 2)] + " mtd" + std::to_string(node) + " ";
            return rule + "1\n" + rule + "2\n" + rule + "3\n";
        }
        if (kind < 7)
            return std::string("fail ") + kinds[pick(3, 4)] + " * " + std::to_string(pick(1, 3));
        const std::string n = std::to_string(pick(1, 12));
        if (chance(30))
            return "flip * " + n + " " + std::to_string(pick(0, 100));
        return std::string("fail ") + kinds[pick(0, 5)] + " * " + n;
    }

    // The backup as UPDTBackupOldPartition makes it: a copy of every whole partition.
    void back_up(const nor::Snapshot &snap)
    {
        for (const nor::PartitionSpec &p : layout)
            write_file(std::string(gszUpdateDir) + "/b@ckup/mtd_" + p.name, span(snap, p.base, p.size));
    }

    int count() const { return static_cast<int>(dir.size()); }

    static std::string span(const nor::Snapshot &s, uint32_t base, uint32_t len)
    {
        return s.bytes.substr(base - nor::kFlashBase, len);
    }

    // Every partition holds its new image or its old data at the extent its entry names;
    // no two extents overlap; flash that no entry names is as it was.
    void expect_updated(const nor::Snapshot &before, const std::map<std::string, std::string> &written,
                        const std::string &what)
    {
        const nor::Snapshot now = flash.snapshot();
        std::vector<nor::PartitionSpec> entries;
        ASSERT_TRUE(nor::read_directory(now, static_cast<int>(layout.size()) - 1, entries)) << what;
        std::string untouched = now.bytes;
        for (size_t n = 0; n < layout.size(); ++n) {
            const nor::PartitionSpec &old = layout[n];
            auto it = std::find_if(entries.begin(), entries.end(), [&](const auto &e) { return e.name == old.name; });
            ASSERT_NE(it, entries.end()) << what << ": no entry for " << old.name;
            EXPECT_EQ(now.extents[n], (nor::Extent{it->base, it->size})) << what << ": " << old.name;
            const std::string file = gPatchInfo[n].file;
            if (file == "FIS Directory") {
                // Its contents are the entries read above.
                if (written.count(file)) {
                    EXPECT_EQ(it->data_length, written.at(file).size()) << what;
                }
            } else if (written.count(file)) {
                const std::string &image = written.at(file);
                EXPECT_EQ(it->data_length, image.size()) << what << ": " << old.name;
                EXPECT_TRUE(span(now, it->base, it->data_length) == image) << what << ": " << old.name;
            } else {
                EXPECT_EQ(it->data_length, old.data_length) << what << ": " << old.name;
                EXPECT_TRUE(span(now, it->base, old.data_length) == span(before, old.base, old.data_length))
                    << what << ": " << old.name << " lost its data";
            }
            std::fill_n(untouched.begin() + (it->base - nor::kFlashBase), it->size, '\0');
        }
        std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.base < b.base; });
        for (size_t i = 1; i < entries.size(); ++i)
            EXPECT_LE(uint64_t{entries[i - 1].base} + entries[i - 1].size, entries[i].base)
                << what << ": " << entries[i - 1].name << " overlaps " << entries[i].name;
        std::string was = before.bytes;
        for (const auto &e : entries)
            std::fill_n(was.begin() + (e.base - nor::kFlashBase), e.size, '\0');
        EXPECT_TRUE(untouched == was) << what << ": flash outside the partitions changed";
    }

    std::vector<FISDIRENTRY> dir;
};

TEST_F(FlashPropertyTest, EveryPackageEndsWrittenRefusedOrRolledBack)
{
    std::map<Outcome, int> outcomes;
    for (int i = 0; i < kCases; ++i) {
        const bool junior = chance(50);
        make_appliance(junior, random_layout(junior));
        gblGroupUpdate = chance(25);
        std::map<std::string, std::string> written;
        for (const auto &[file, bytes] : random_images())
            written[file] = add_image(file, bytes, pick(3, 1000));
        std::string what = "case " + std::to_string(i) + (junior ? " junior" : " standard") +
                           (gblGroupUpdate ? " group" : "");
        dir = read_directory();

        // The package's own directory, now and then: one that agrees with the plan, or a
        // damaged one, which must be refused.
        bool damaged = false;
        if (chance(25)) {
            const std::string path = std::string(gszUpdateDir) + "/FIS Directory";
            std::string image, how = "agreeing";
            if (UPDTInitPatchInfo(dir.data(), count()) == 0) {
                auto parts = planned_directory();
                damaged = chance(50);
                image = damaged ? damaged_directory(parts, how) : nor::directory_image(parts);
            } else {
                image = std::string(0x900, '\0');
            }
            write_file(path, image);
            written["FIS Directory"] = image;
            what += " with " + how + " directory";
        }
        clear_syslog();
        const nor::Snapshot before = flash.snapshot();
        if (UPDTInitPatchInfo(dir.data(), count()) != 0) {
            ++outcomes[Outcome::Refused];
            EXPECT_TRUE(flash.snapshot() == before) << what;
            continue;
        }
        EXPECT_FALSE(damaged) << what << ": damaged directory accepted";
        if (!gblGroupUpdate)
            back_up(before);
        const std::string fault = !gblGroupUpdate && chance(40) ? random_fault() : "";
        ASSERT_EQ(flash.set_faults(fault), 0);
        what += fault.empty() ? "" : ", faults \"" + fault + "\"";
        if (UPDTDoPatch(dir.data(), count()) == 0) {
            ++outcomes[Outcome::Updated];
            expect_updated(before, written, what);
        } else {
            ++outcomes[Outcome::RolledBack];
            ASSERT_FALSE(fault.empty()) << what << ": the write failed";
            ASSERT_EQ(UPDTRollBack(dir.data(), count()), 0) << what;
            const nor::Snapshot now = flash.snapshot();
            EXPECT_TRUE(now.bytes == before.bytes && now.extents == before.extents) << what;
        }
        if (HasFatalFailure() || HasNonfatalFailure())
            break;
    }
    gblGroupUpdate = 0;
    // The random packages reach all three ends.
    EXPECT_GT(outcomes[Outcome::Updated], 0);
    EXPECT_GT(outcomes[Outcome::Refused], 0);
    EXPECT_GT(outcomes[Outcome::RolledBack], 0);
}

}  // namespace
