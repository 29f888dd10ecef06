// Several files replaced together: all of them new after a commit, all of them
// old after a failure before the commit point or when abandoned.
#include "sdk/core/file_transaction.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"
#include "tests/unit/sdk/core/file_transaction_files.hpp"

using namespace tavo::test;
using namespace tavo::test::txn_files;

namespace {

// Runs replace_all from the shared header: existing alpha keeps its 0640 although add was given
// 0604, while the newly created delta takes 0604. Neither a commit record nor any temporary
// sibling of a target may remain.
TEST(FileTransaction,
     CommitReplacesEveryFileWithItsOwnModeAndLeavesNothingBehind) {
  setup();
  ASSERT_EQ(replace_all(), 0);
  EXPECT_EQ(state(), "new");
  EXPECT_EQ(mode_and_owner(rooted("/etc/alpha")).mode, 0640u);
  EXPECT_EQ(mode_and_owner(rooted("/var/data/delta")).mode, 0604u);
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(temporaries().empty());
}

TEST(FileTransaction, AnAbandonedTransactionChangesNothing) {
  setup();
  {
    tavo::FileTransaction txn;
    ASSERT_NE(txn.add("/etc/alpha", 0644), nullptr);
    // The block ends without commit, so the destructor must discard both temporaries, the
    // half-written beta one included, and leave every target old.
    fputs("half", txn.add("/etc/beta", 0644));
  }
  EXPECT_EQ(state(), "old");
  EXPECT_TRUE(temporaries().empty());
}

TEST(FileTransaction, RefusesWhatItCannotRecord) {
  setup();
  tavo::FileTransaction txn;
  ASSERT_NE(txn.add("/etc/alpha", 0644), nullptr);
  // Refused are a relative path, a path already added, and names holding a tab or newline. Each
  // refusal leaves the transaction usable: commit still succeeds with alpha alone, and a second
  // commit fails.
  for (const char *bad :
       {"etc/beta", "/etc/alpha", "/etc/be\tta", "/etc/be\nta"}) {
    EXPECT_EQ(txn.add(bad, 0644), nullptr) << bad;
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS) << bad;
  }
  ASSERT_EQ(txn.commit(), 0);
  EXPECT_EQ(txn.commit(), -1);
  EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

TEST(FileTransaction, ARecordThatIsNotOneIsRemovedAndChangesNothing) {
  setup();
  write_file(rooted("/etc/alpha.ABC123"), "planted\n");
  for (const std::string &text :
       {std::string("/etc/alpha.ABC123\t/etc/alpha\n"), // no end line
        std::string(
            "/etc/shadow\t/etc/alpha\nend\n")}) { // not its temporary file
    // Each text is planted as a record beside a planted alpha temporary. The first lacks its end
    // line; the second names a target other than the one its temporary belongs to. Either way the
    // next caller deletes the record and alpha stays "alpha 1".
    write_file(rooted("/etc/.tavo_commit.Zz0000"), text, 0600);
    EXPECT_EQ(tavo::complete_file_transactions(), 0);
    EXPECT_EQ(read_file(rooted("/etc/alpha")), "alpha 1\n");
    EXPECT_TRUE(records().empty());
  }
}

} // namespace
