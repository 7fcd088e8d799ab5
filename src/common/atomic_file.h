// Whole-file reads and crash-safe replacement of files (state files, keys, configuration).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/read_file.h"  // ReadFile, the reading half
#include "common/result.h"

namespace quorvane {

// Replaces `path` with `data` so that readers see either the old or the new content, never a
// mix, even across a crash: the data goes to a new file next to the target (created exclusively,
// without following symlinks, with exactly `mode`), is synced, renamed over the target, and the
// directory is synced. A symlink at `path` is replaced, not followed. On failure the temporary
// file is removed and the error names `path`.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes all of `data` to `fd`, retrying short writes and EINTR. Returns 0 or the errno.
int WriteAll(int fd, std::string_view data);

// errno as Go prints it: "no such file or directory".
std::string ErrnoText(int err);

namespace internal {
// WriteFileAtomic through a given temporary name (tests place obstacles there).
Status WriteFileAtomicVia(const std::string& path, const std::string& temp_path,
                          std::string_view data, mode_t mode);
}  // namespace internal

}  // namespace quorvane
