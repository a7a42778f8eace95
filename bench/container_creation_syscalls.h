/* The system calls of one container's creation, made straight from C: the floor the container
 * manager's create path is measured against. */
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Builds a data container at `staging` (its directory and five subdirectories, each made, given
 * its mode and owner; the metadata file written through an unnamed file, synced, linked and
 * renamed into place, the directory synced) and renames it to `live`. 0, or the errno of the first
 * call that failed. */
int svx_bench_create_container(const char* staging, const char* live, uid_t uid, gid_t gid,
                               const void* metadata, size_t metadataSize);

#ifdef __cplusplus
}
#endif
