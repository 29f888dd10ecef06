// share_list: prints the shares as the platform library reads them from smb.conf
// (through its record database), with their access lists, for an engineer checking who
// may reach what.
//   share_list           every share
//   share_list NAME...   the named shares (any case)
// Lists hold only the users and groups ("@name") that exist, as the library keeps them.
#include <sys/file.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sdk/accounts/share.h"
#include "sdk/core/file_lock.h"
#include "sdk/core/tlib_err.h"

namespace {

const char *access_text(int type)
{
    if (type & TAVO_SHARE_PUBLIC_DENY)
        return "no guests";
    if (type & TAVO_SHARE_PUBLIC_WRITE)
        return "guests read and write";
    if (type & TAVO_SHARE_PUBLIC_READ)
        return "guests read";
    return "unknown";
}

const char *or_none(const char *list) { return *list ? list : "(none)"; }

void print(const ShareRecord &s)
{
    printf("[%s]\n", s.szName);
    printf("  path:          %s\n", s.szPath);
    printf("  comment:       %s\n", s.szComment);
    printf("  public access: %s (%d)\n", access_text(s.fType), s.fType);
    printf("  browseable:    %s\n", s.fBrowseable ? "yes" : "no");
    printf("  invalid users: %s\n", or_none(s.szInvalidUsers));
    printf("  read list:     %s\n", or_none(s.szReadList));
    printf("  write list:    %s\n", or_none(s.szWriteList));
    printf("  ftp disabled:  %s%s%s%s\n", s.fFtp & TAVO_SHARE_FTP_NO_LIST ? "list " : "",
           s.fFtp & TAVO_SHARE_FTP_NO_MODIFY ? "modify " : "", s.fFtp & TAVO_SHARE_FTP_NO_DOWNLOAD ? "download " : "",
           s.fFtp ? "" : "nothing");
}

bool wanted(const char *name, int argc, char **argv, bool *seen)
{
    if (argc < 2)
        return true;
    for (int i = 1; i < argc; ++i) {
        if (!strcasecmp(name, argv[i])) {
            seen[i] = true;
            return true;
        }
    }
    return false;
}

int list(int argc, char **argv)
{
    TAVOSHAREDB *db = TAVOShareDBOpen();
    if (!db) {
        fprintf(stderr, "share_list: cannot read the share database (tavoerr=0x%04X)\n", TLIBErrGet());
        return 1;
    }
    bool *seen = static_cast<bool *>(calloc(static_cast<size_t>(argc), sizeof(bool)));
    if (!seen) {
        share_db_close(db);
        fprintf(stderr, "share_list: out of memory\n");
        return 1;
    }
    PShareRecord rec = nullptr;
    int rc = 0, shown = 0;
    while (TAVOShareDBCursorGet(db, &rec) == 0) {
        if (!wanted(rec->szName, argc, argv, seen))
            continue;
        if (shown++)
            printf("\n");
        print(*rec);
    }
    if (TLIBErrGet() != ERR_DB_END) {
        fprintf(stderr, "share_list: the share database cannot be read to its end (tavoerr=0x%04X)\n", TLIBErrGet());
        rc = 1;
    }
    for (int i = 1; i < argc; ++i) {
        if (!seen[i]) {
            fprintf(stderr, "share_list: %s: no such share\n", argv[i]);
            rc = 1;
        }
    }
    free(rec);
    free(seen);
    share_db_close(db);
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && !strcmp(argv[1], "-h")) {
        fprintf(stderr, "usage: share_list [NAME...]\n");
        return 2;
    }
    // Writers hold the file-sharing lock exclusive while they change the mirror.
    if (ErrTLIBFileLock(TLIB_LOCK_SMB | LOCK_SH | LOCK_NB, 5) != 0) {
        fprintf(stderr, "share_list: the share settings are busy (tavoerr=0x%04X)\n", TLIBErrGet());
        return 1;
    }
    const int rc = list(argc, argv);
    TLIBFileUnlock(TLIB_LOCK_SMB);
    return rc;
}
