/* Scheduled jobs of the system crontab, /etc/crontab: one line per job, run as root,
 * at one minute of one hour or of an evenly stepped range of hours, on a set of
 * weekdays. A job is named by its command. */
#ifndef TAVO_SDK_SYSTEM_SCHEDULE_H
#define TAVO_SDK_SYSTEM_SCHEDULE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TAVOSCHEDULE {
    int weekdays;       /* bit d: runs on weekday d (0 Sunday); 127 every day */
    int hourFirst;      /* 0-23 */
    int hourStep;       /* 0-23; 0: once a day */
    int hourLast;       /* 0-23, not below hourFirst */
    int minute;         /* 0-59 */
    int runsPerDay;     /* filled by TAVOScheduleGet */
    char command[1024];
} TAVOSCHEDULE, *PTAVOSCHEDULE;

/* The schedule of the job whose command is command: 1, 0 when there is none
 * (ERR_NOT_FOUND), -1 on error. */
int TAVOScheduleGet(const char *command, PTAVOSCHEDULE out);
/* Adds the job's line, or replaces the line of the same command: 0 or -1. */
int TAVOScheduleSet(const TAVOSCHEDULE *schedule);
/* Removes the job's line (none is no failure): 0 or -1. */
int TAVOScheduleRemove(const char *command);
/* Replaces the line of the job whose command is command by line, appends line when
 * there is none, or deletes the job's line when line is null; then tells crond to
 * reload. 0 or -1. */
int crontab_update_crontab(const char *command, const char *line);

#ifdef __cplusplus
}
#endif

#endif
