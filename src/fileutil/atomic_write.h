#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/error.h"

namespace mhaven::fileutil {

using Validator = std::function<Status(const std::string& tempPath)>;

// Whether a file's owner is set, or left as it is (a new file's: as the writing process makes it).
enum class Ownership { kKeep, kSet };
// Whether a file's permission bits are set, or left as they are.
enum class FileMode { kKeep, kSet };

// Replaces the whole content of `path` so that a reader sees either the old file or the complete
// new one. The new file gets `perm` (and, with Ownership::kSet, owner `uid`:`gid`) and is flushed before
// `validate` (when set) inspects it under its temporary name; a validator error stops the
// replacement. Symbolic links are refused, never followed.
Status AtomicWriteWith(const std::string& path, std::string_view data, mode_t perm,
                       Ownership owner, uid_t uid, gid_t gid, const Validator& validate);

// What RemoveTempLeftovers did: the names it removed and the removals that failed.
struct Leftovers {
  std::vector<std::string> removed;
  std::vector<Error> failures;
};

// Removes the temporary files that AtomicWriteWith(path, ...) left behind when the process died
// before its clean-up ran: entries of the destination's directory named like its temporary files,
// that are regular files owned by the effective user with no other link. Anything else, links
// included, is left alone. An error means the directory could not be read.
Result<Leftovers> RemoveTempLeftovers(const std::string& path);

// Appends one piece of the new content to the temporary file.
using ChunkSink = std::function<Status(std::string_view chunk)>;
// Produces the whole new content through the sink it is given; an error stops the replacement.
using Producer = std::function<Status(const ChunkSink& write)>;

// AtomicWriteWith for content that is produced piece by piece, so that a large file never has
// to exist in memory as a whole: the pieces go to the temporary file as they come.
Status AtomicWriteStreamWith(const std::string& path, const Producer& produce, mode_t perm,
                             Ownership owner, uid_t uid, gid_t gid, const Validator& validate);

// Changes owner (to `uid`:`gid`) and/or permission bits (to `perm`) of an existing regular file
// through one descriptor opened without following a symbolic link.
Status ChownChmodNoFollow(const std::string& path, Ownership owner, uid_t uid, gid_t gid,
                          FileMode mode, mode_t perm);

}  // namespace mhaven::fileutil
