/* What the updater tells the rest of the appliance while it runs. */
#ifndef TAVO_UPDATER_REPORT_H
#define TAVO_UPDATER_REPORT_H

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_LOG_FILE "/var/log/tavoupdate.log"
#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_LOG_MAX_SIZE 10000

/* The key that names each result code. */
extern const char *const UPDTResultKey[];

void UPDTLogReset(void);
void UPDTLogWrite(const char *text);
/* Writes the progress record, unless the file still holds it from this program's last
 * record. */
int UPDTProgressSet(char phase, int value);
int UPDTFileWriteLocked(const char *path, const char *text, int wait);
/* Writes the "extramsg" record of the message file. */
void UPDTSetExtraMsg(const char *text);
int UPDTExecute(const char *command);

#ifdef __cplusplus
}
#endif

#endif
