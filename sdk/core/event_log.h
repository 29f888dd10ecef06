/* Event logs: binary ring files under /var/log, one per log class, that the appliance's
 * log viewer reads. Sizes and paths come from /etc/tavolog.conf. */
#ifndef TAVO_SDK_CORE_EVENT_LOG_H
#define TAVO_SDK_CORE_EVENT_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Levels the library writes. */
#define TAVO_LOG_INFO  1
#define TAVO_LOG_WARN  2
#define TAVO_LOG_ERROR 3

/* Appends one event record to the log of logclass (1 and 2 the system log, 3 the
 * connection log, 5 backup, 6 copy, 7 network backup, 8 surveillance); a null string
 * is stored empty, an empty one as " ". 0 or -1. */
int TAVOLogSet1(int logclass, int level, unsigned int event, const char *s1, const char *s2,
                const char *s3, const char *s4);
/* Shrinks the log of logclass to at most max bytes, dropping its oldest records:
 * 0 when nothing had to go or it went, -1 when the shrink failed. */
int TAVOLogChangeSize(int max, int logclass);
/* write(), logged when it fails. */
int TAVOLogWriteByte(int fd, const void *buffer, int count);

#ifdef __cplusplus
}
#endif

#endif
