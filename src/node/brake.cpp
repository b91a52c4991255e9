/*
 * Computes the mass-removal brake and passes the operator's approval of one held removal from the
 * command to the daemon. Zone names become FNV-1a hashes, sorted and deduplicated. CheckRemoval
 * walks the accepted hashes against the planned ones, counts and fingerprints the missing ones,
 * and decides through ExceedsRemovalShare whether the commit is held. The held removal's id
 * travels through an approval file, which TakeOperatorFile removes before checking its type, owner
 * and mode.
 */
#include "node/brake.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/unicode.h"
#include "fileutil/atomic_write.h"

namespace mhaven::node {

namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// Feeds the eight bytes of `word`, lowest first, into `h` as FNV-1a steps, so the result depends
// on both the values mixed and their order.
std::uint64_t fnvMix(std::uint64_t h, std::uint64_t word) {
  for (int i = 0; i < 8; ++i) {
    h ^= (word >> (8 * i)) & 0xFFU;
    h *= kFnvPrime;
  }
  return h;
}

// The longest approval file read: an id is sixteen hex digits.
constexpr std::size_t kMaxApproval = 256;

}  // namespace

std::uint64_t NameHash(std::string_view name) {
  std::uint64_t h = kFnvOffset;
  for (char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

// std::unique drops only adjacent repeats, so the sort must come first; CheckRemoval's lower_bound
// also needs this order.
NameHashes SortedUnique(NameHashes hashes) {
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

bool ExceedsRemovalShare(std::int64_t now, std::int64_t after, std::int64_t removed,
                         std::int64_t maxPercent) {
  // A percentage of zero or less turns the brake off. With now, removed and maxPercent all
  // positive, the comparison below never divides.
  if (maxPercent <= 0 || now <= 0 || removed <= 0) {
    return false;
  }
  if (after == 0) {
    return true;
  }
  // removed/now > maxPercent/100, in integers: no rounding lets 20.5 % pass a 20 % brake.
  return removed * 100 > maxPercent * now;
}

RemovalCheck CheckRemoval(const NameHashes& accepted, const NameHashes& planned,
                          std::int64_t maxPercent) {
  RemovalCheck c;
  c.now = static_cast<std::int64_t>(accepted.size());
  c.after = static_cast<std::int64_t>(planned.size());
  std::uint64_t id = kFnvOffset;
  // Both lists are sorted, so `p` only moves forward and the walk is a single merge-like pass. For
  // example, accepted {1,3,5} and planned {3} give removed 2, with hashes 1 and 5 mixed in
  // ascending order.
  auto p = planned.begin();
  for (std::uint64_t h : accepted) {
    p = std::lower_bound(p, planned.end(), h);
    if (p == planned.end() || *p != h) {
      ++c.removed;
      id = fnvMix(id, h);
    }
  }
  c.held = ExceedsRemovalShare(c.now, c.after, c.removed, maxPercent);
  if (c.held) {
    // The count is mixed last and printed as sixteen lowercase hex digits. The id is set only for
    // a held removal.
    c.id = fmt::format("{:016x}", fnvMix(id, static_cast<std::uint64_t>(c.removed)));
  }
  return c;
}

// A newline is appended; TrimSpace strips it again when the file is taken.
Status WriteRemovalApproval(const std::string& dir, std::string_view id) {
  return fileutil::AtomicWriteWith(dir + "/" + std::string(kRemovalApprovalName),
                                   std::string(id) + "\n", 0600, fileutil::Ownership::kKeep, 0, 0,
                                   nullptr);
}

std::optional<std::string> TakeRemovalApproval(const std::string& dir, std::string* refused) {
  return TakeOperatorFile(dir + "/" + std::string(kRemovalApprovalName), refused);
}

std::optional<std::string> TakeOperatorFile(const std::string& path, std::string* refused) {
  // O_NOFOLLOW makes opening a symbolic link fail with ELOOP, and O_NONBLOCK keeps a FIFO at the
  // path from blocking the open.
  auto fd = OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    // A planted link cannot be opened without following it; it is removed like any refusal.
    if (fd.error().sys_errno() == ELOOP) {
      ::unlink(path.c_str());
      if (refused != nullptr) {
        *refused = path + " is a symbolic link";
      }
    }
    return std::nullopt;
  }
  // Consumed whatever it holds: an approval is good for one look only. Whoever removes the file
  // owns it: a command that stopped waiting withdraws its request by removing it first.
  if (::unlink(path.c_str()) != 0 && errno == ENOENT) {
    return std::nullopt;
  }
  struct stat st {};
  // fstat looks at the descriptor already opened, so the checks apply to the file actually read,
  // not to whatever the path names now.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (refused != nullptr) {
      *refused = path + " is not a regular file owned by root and writable only by root";
    }
    return std::nullopt;
  }
  // A single read of at most kMaxApproval bytes; anything longer is cut off. An empty file yields
  // an empty string.
  std::string data(kMaxApproval, '\0');
  const ssize_t n = ::read(fd->get(), data.data(), data.size());
  if (n < 0) {
    return std::nullopt;
  }
  data.resize(static_cast<std::size_t>(n));
  return std::string(unicode::TrimSpace(data));
}

}  // namespace mhaven::node
