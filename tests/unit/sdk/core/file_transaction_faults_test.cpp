// A transaction under a fault at every file call: after a crash anywhere the
// next caller of complete_file_transactions() sees all old or all new files,
// never a mix; a failed call changed nothing.
#include "sdk/core/file_transaction.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/fault_injector.hpp"
#include "tests/support/fixture.hpp"
#include "tests/unit/sdk/core/file_transaction_files.hpp"

using namespace tavo::test;
using namespace tavo::test::txn_files;

namespace {

// A crash at any file call: the next caller finishes or never sees the change.
TEST(FileTransaction, AfterACrashAnywhereTheNextCallerSeesAllOldOrAllNew) {
  bool saw_old = false, saw_new = false;
  const FaultPlan plan{.dir = tavo::sys_root(), .fault = Fault::Kill};
  const long calls =
      sweep_faults(plan, setup, replace_all, [&](const FaultRun &run) {
        EXPECT_EQ(tavo::complete_file_transactions(), 0) << run.describe();
        const std::string s = state();
        EXPECT_TRUE(s == "old" || s == "new") << s << run.describe();
        saw_old = saw_old || s == "old";
        saw_new = saw_new || s == "new";
        EXPECT_TRUE(records().empty()) << run.describe();
      });
  EXPECT_GT(calls, 0);
  EXPECT_TRUE(saw_old && saw_new);
}

// A failed file call anywhere: a call that reports failure changed nothing and
// left nothing behind; one that reports success changed everything.
TEST(FileTransaction,
     AFailedCallAnywhereEndsAllOldWithFailureOrAllNewWithSuccess) {
  const FaultPlan plan{
      .dir = tavo::sys_root(), .fault = Fault::Error, .error = EIO};
  const long calls =
      sweep_faults(plan, setup, replace_all, [&](const FaultRun &run) {
        EXPECT_EQ(state(), run.result == 0 ? "new" : "old") << run.describe();
        if (run.result != 0) {
          EXPECT_NE(run.error_code, 0) << run.describe();
          EXPECT_TRUE(temporaries().empty()) << run.describe();
        }
        EXPECT_TRUE(records().empty()) << run.describe();
      });
  EXPECT_GT(calls, 0);
}

// One file needs no commit record: a crash or a failure at any call leaves the
// old or the new file, and nothing for the next caller to finish.
TEST(FileTransaction, OneFileIsOldOrNewAfterAnyFault) {
  const auto replace_one = [] {
    tavo::FileTransaction txn;
    FILE *out = txn.add("/etc/alpha", 0644);
    return out && fputs("alpha 2\n", out) != EOF ? txn.commit() : -1;
  };
  for (const Fault fault : {Fault::Error, Fault::Kill}) {
    const FaultPlan plan{.dir = tavo::sys_root(), .fault = fault};
    const long calls =
        sweep_faults(plan, setup, replace_one, [&](const FaultRun &run) {
          const std::string now = read_file(rooted("/etc/alpha"));
          EXPECT_TRUE(now == "alpha 1\n" || now == "alpha 2\n")
              << now << run.describe();
          if (!run.killed) {
            EXPECT_EQ(now == "alpha 2\n", run.result == 0) << run.describe();
          }
          EXPECT_TRUE(records().empty()) << run.describe();
          EXPECT_EQ(mode_and_owner(rooted("/etc/alpha")).mode, 0640u)
              << run.describe();
        });
    EXPECT_GT(calls, 0);
  }
}

} // namespace
