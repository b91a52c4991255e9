#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// The mass-removal brake: one controller fault (an empty agent list, a vanished agent, an empty
// zone list) would otherwise take most of a secondary's zones out of BIND within one tick. A
// commit that removes more than `max_removal_percent` of the zones of the file BIND last
// accepted, or that empties a non-empty file, is held until a later commit no longer does or
// the operator approves that one removal (`mhavennode --approve-removal`).
namespace mhaven::node {

// Zone names as sorted, distinct 64-bit hashes: a million zones cost 8 MB instead of the names.
// The hash is FNV-1a, the same in every process.
using NameHashes = std::vector<std::uint64_t>;
std::uint64_t NameHash(std::string_view name);
NameHashes SortedUnique(NameHashes hashes);
template <class Range, class Proj>
NameHashes HashNames(const Range& items, Proj name) {
  NameHashes out;
  out.reserve(items.size());
  for (const auto& item : items) {
    out.push_back(NameHash(name(item)));
  }
  return SortedUnique(std::move(out));
}

struct RemovalCheck {
  std::int64_t now = 0;      // zones in the file BIND last accepted
  std::int64_t after = 0;    // zones the commit would write
  std::int64_t removed = 0;  // zones of `now` missing from `after`
  bool held = false;
  // Names the removal: the same zones removed give the same id, so an approval given for one
  // removal never lets a different one through.
  std::string id;
};

// Whether removing `removed` of `now` zones, leaving `after`, exceeds `maxPercent` (1..100; 0
// or less never holds). Emptying a non-empty file always exceeds.
bool ExceedsRemovalShare(std::int64_t now, std::int64_t after, std::int64_t removed,
                         std::int64_t maxPercent);

// Compares the accepted zones with the planned ones.
RemovalCheck CheckRemoval(const NameHashes& accepted, const NameHashes& planned,
                          std::int64_t maxPercent);

// The operator's approval, handed from `--approve-removal` to the daemon through a file in the
// status directory that only root can write.
inline constexpr std::string_view kRemovalApprovalName = "mhavennode-removal-approval";

// Writes the approval of the removal `id` (root only, mode 0600).
Status WriteRemovalApproval(const std::string& dir, std::string_view id);

// Takes the approval waiting in `dir`, if any: the file is removed whatever it holds, and its
// id is returned only when it is a regular file owned by this process's user that nobody else
// may write. A refused file is reported in `refused`.
std::optional<std::string> TakeRemovalApproval(const std::string& dir, std::string* refused);

// The same for any such file from the operator's command at `path`.
std::optional<std::string> TakeOperatorFile(const std::string& path, std::string* refused);

}  // namespace mhaven::node
