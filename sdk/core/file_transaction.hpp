// Several files replaced together, all or nothing.
//
//     tavo::FileTransaction txn;
//     FILE *passwd = txn.add("/etc/passwd", 0644);
//     FILE *shadow = txn.add("/etc/shadow", 0600);
//     ... write both ...
//     if (txn.commit() != 0)
//         ...  // both files are as they were
//
// Each new file is written to a temporary file beside its target. commit() syncs the
// temporary files and their folders, then makes a small commit record that lists each
// temporary file with its target durable: that is the commit point. Then it renames the
// temporary files over their targets, syncs the targets' folders and removes the
// record. A failure before the commit point removes the temporary files and changes no
// target. A process that dies after it leaves the record behind, and the next
// complete_file_transactions() finishes the renames: every file the record lists is
// complete and synced. Callers that change files that are replaced this way call it
// first, under the locks that guard those files. A transaction of one file needs no
// record: its rename is the commit point.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace tavo {

class FileTransaction {
public:
    FileTransaction();
    // A transaction that was never committed removes its temporary files.
    ~FileTransaction();
    FileTransaction(const FileTransaction &) = delete;
    FileTransaction &operator=(const FileTransaction &) = delete;

    // Starts the new content of abs_path (an appliance path, resolved under the system
    // root) and returns the stream to write it to. The file keeps its owner, group and
    // mode; one that does not exist yet gets new_mode and the process's owner and group.
    // Null with the error state set: ERR_BAD_PARAMETERS (a path that is not absolute,
    // holds a tab or a line break, or is already part of the transaction; a transaction
    // that is over), ERR_STAT_FAILED, ERR_OPEN_FAILED.
    FILE *add(const char *abs_path, mode_t new_mode);

    // Replaces every file that was added. 0 when all are replaced. -1 before the commit
    // point with every target as it was: ERR_WRITE_FAILED or ERR_DISK_FULL (a write or a
    // sync failed), ERR_OPEN_FAILED or ERR_RENAME_FAILED (the record could not be
    // made), ERR_BAD_PARAMETERS (nothing was added, or the transaction is over). -1 after it (past_commit_point()) only when a rename or a
    // sync still failed on a second attempt: the record then stays and the next
    // complete_file_transactions() finishes the change.
    int commit();
    bool past_commit_point() const { return committed_; }

private:
    struct File;
    std::vector<std::unique_ptr<File>> files_;
    bool over_ = false;
    bool committed_ = false;
};

// The folder of the commit records (an appliance path): making a record changes its
// modification time, so a reader that saw the folder unchanged knows that no transaction
// was left behind since.
inline constexpr char kFileTransactionDir[] = "/etc";

// Finishes every transaction whose process died after its commit point. 0 when there
// was none or all are finished; -1 when one could not be (its record stays).
int complete_file_transactions();

}  // namespace tavo
