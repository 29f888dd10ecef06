/* Notification mails of the appliance, sent by its mail program from a template. */
#ifndef TAVO_SDK_SYSTEM_NOTIFY_MAIL_H
#define TAVO_SDK_SYSTEM_NOTIFY_MAIL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Hands the mail of the template tagged tag to /usr/tavo/bin/tavomail, with its
 * placeholder values: pairs of name and value ("%CLIENT_IP%", "10.0.0.5", ...), ended
 * by a null name. 0, or -1 when the mail could not be sent, which is also written to
 * the system event log. */
int TAVONotifyMailSend(const char *tag, const char *const *pairs);

#ifdef __cplusplus
}
#endif

#endif
