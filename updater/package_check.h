/* The check of a package against its signed manifest, made before the run changes
 * anything (settings, backup, flash). */
#ifndef TAVO_UPDATER_PACKAGE_CHECK_H
#define TAVO_UPDATER_PACKAGE_CHECK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Checks the package in the update directory: the manifest's signature against the
 * trusted keys, then every listed file's size and SHA-256, and that every file this
 * run uses is listed. A package without a manifest passes (with one log line) unless
 * the installed system requires signed packages. Logs each refused file with the
 * reason; returns 0, or UPDT_ERR_PATCH. */
int UPDTCheckPackage(void);

#ifdef __cplusplus
}
#endif

#endif
