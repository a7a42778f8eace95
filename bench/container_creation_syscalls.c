/* The calls the create path makes that its work needs, in its order: mkdir with a private mode,
 * then chmod (so that the umask has no say), the protection class as an attribute of the top
 * directory and each directory's owner; the metadata file as an unnamed file that is synced before
 * it gets a name and is renamed over the final one, then the directory synced; the staging
 * directory renamed into the class directory last. */
#define _GNU_SOURCE
#include "container_creation_syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#define METADATA_NAME ".com.orvale.velmarosk.metadata.plist"

/* As the create path does, an owner that cannot be set is left for later use to notice. */
static int makeDirectory(const char* path, uid_t uid, gid_t gid) {
    if (mkdir(path, 0700) != 0 || chmod(path, 0755) != 0)
        return errno;
    (void)fchownat(AT_FDCWD, path, uid, gid, AT_SYMLINK_NOFOLLOW);
    return 0;
}

static int setProtectionClass(const char* path) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0)
        return errno;
    const uint8_t none[4] = {0, 0, 0, 0};
    const int failed = fsetxattr(fd, "trusted.svx.protection-class", none, sizeof none, 0) != 0 ? errno : 0;
    close(fd);
    return failed;
}

static int writeMetadata(const char* staging, const void* bytes, size_t size) {
    char temporary[4096], final[4096], self[64];
    snprintf(temporary, sizeof temporary, "%s/." METADATA_NAME ".tmp", staging);
    snprintf(final, sizeof final, "%s/" METADATA_NAME, staging);
    const int fd = open(staging, O_WRONLY | O_CLOEXEC | O_TMPFILE, 0644);
    if (fd < 0)
        return errno;
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int failed = 0;
    errno = 0;
    if (fchmod(fd, 0644) != 0 || write(fd, bytes, size) != (ssize_t)size || fsync(fd) != 0 ||
        linkat(AT_FDCWD, self, AT_FDCWD, temporary, AT_SYMLINK_FOLLOW) != 0)
        failed = errno ? errno : EIO;
    close(fd);
    if (failed)
        return failed;
    if (rename(temporary, final) != 0)
        return errno;
    const int dir = open(staging, O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (dir < 0)
        return errno;
    failed = fsync(dir) != 0 ? errno : 0;
    close(dir);
    return failed;
}

int svx_bench_create_container(const char* staging, const char* live, uid_t uid, gid_t gid,
                               const void* metadata, size_t metadataSize) {
    static const char* const items[] = {"Documents", "Library", "Library/Caches", "Library/Preferences",
                                        "tmp"};
    int failed;
    if (mkdir(staging, 0700) != 0 || chmod(staging, 0755) != 0)
        return errno;
    if ((failed = setProtectionClass(staging)) != 0)
        return failed;
    (void)fchownat(AT_FDCWD, staging, uid, gid, AT_SYMLINK_NOFOLLOW);
    if ((failed = writeMetadata(staging, metadata, metadataSize)) != 0)
        return failed;
    for (size_t i = 0; i < sizeof items / sizeof items[0]; ++i) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", staging, items[i]);
        if ((failed = makeDirectory(path, uid, gid)) != 0)
            return failed;
    }
    return rename(staging, live) != 0 ? errno : 0;
}
