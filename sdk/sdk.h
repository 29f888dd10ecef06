/* The platform library of the appliance: chief header, usable from C. */
#ifndef TAVO_SDK_SDK_H
#define TAVO_SDK_SDK_H

#include "sdk/core/tlib_err.h"
#include "sdk/core/sys_path.h"
#include "sdk/core/match_flags.h"
#include "sdk/core/kv_file.h"
#include "sdk/core/file_lock.h"
#include "sdk/core/sz_list.h"
#include "sdk/core/sz_hash.h"
#include "sdk/core/str_util.h"
#include "sdk/core/base64.h"
#include "sdk/core/kv_keys.h"
#include "sdk/core/kv_section.h"
#include "sdk/core/unicode.h"
#include "sdk/core/line_edit.h"
#include "sdk/core/proc_exec.h"
#include "sdk/core/event_log.h"
#include "sdk/system/board.h"
#include "sdk/system/raid.h"
#include "sdk/system/net.h"
#include "sdk/system/schedule.h"
#include "sdk/system/ftp.h"
#include "sdk/system/notify_mail.h"
#include "sdk/system/backup.h"
#include "sdk/accounts/bdb.h"
#include "sdk/accounts/passwd_hash.h"
#include "sdk/accounts/user.h"

#endif
