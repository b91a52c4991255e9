#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "bind/checkconf.h"
#include "bind/report.h"

// A read-only look into BIND's own configuration: is the zones file included, and where will
// BIND keep the slave zone files.
namespace mhaven::bind {

// Where BIND's files are looked for on this machine; tests use a temporary root.
struct BindPaths {
  // Main configuration files, examined in this order.
  std::vector<std::string> namedConfCandidates;
  // Where a relative slave file path is looked for, in this order.
  std::vector<std::string> slaveBaseDirs;
};

// The places the common distributions use.
BindPaths RealBindPaths();

// Appends one "zones-included" result (nothing for an empty path) and clears Healthy when
// BIND's configuration, read from the candidates through their includes, does not include the
// zones file.
void checkZonesFileIncluded(const BindPaths& bind, HealthReport& report,
                            const std::string& zonesFile);

// The configuration file that includes the zones file, found from the candidates through their
// include statements at any depth (patterns included); nothing when none does.
std::optional<std::string> findZonesFileInclude(const BindPaths& bind,
                                                const std::string& zonesFile);

// The runtime mode's counterpart of checkZonesFileIncluded: there the zones file is only the
// node's record, and an include of it would give BIND every zone twice. Appends one
// "zones-included" result that fails (and clears Healthy) when BIND's configuration includes it.
void checkZonesFileNotIncluded(const BindPaths& bind, HealthReport& report,
                               const std::string& zonesFile);

// In runtime mode, the refusal to start (or to commit) while BIND's configuration includes the
// zones file; nothing in include mode.
Status CheckRuntimeActivation(const BindPaths& bind, const config::Config& cfg);

// In hybrid mode, the refusal to start (or to commit) while BIND's configuration does not include
// the zones file: the zones it holds would be served by no one after a reconfig. Nothing in the
// other modes.
Status CheckHybridActivation(const BindPaths& bind, const config::Config& cfg);

// The include paths of one configuration file, in file order, relative ones resolved against the
// file's directory. Empty when the file cannot be read.
std::vector<std::string> readNamedConfIncludes(const std::string& path);

// The directory BIND will store slave zone files in, guessed from the template's `file`
// statement; "" when the template names no file.
std::string detectSlavesDir(const BindPaths& bind, std::string_view tmpl,
                            const std::string& zonesFile);

// Whether this process can create a file in `dir`. Leaves nothing behind and never touches an
// existing file.
bool dirWritable(const std::string& dir);

// The zones BIND's own configuration defines, the node's zones file left out: normalised name to
// the view it is defined in ("" when only a clash with the zones file named it).
using OwnZones = std::unordered_map<std::string, std::string>;

// Lists BIND's own zones with `named-checkconf -l` and keeps the list until one of the
// configuration files changes. Without named-checkconf the list is empty, as every file then
// counts as accepted.
class BindOwnZones {
 public:
  // Whether BIND reads the node's zones file. Included, the checker is kept from reading it where
  // it can be (root: a mount namespace of the checker's own); where not, the listing holds the
  // file's zones too, and those are the node's, not BIND's own. As the record of runtime activation BIND never
  // reads it, so every zone listed is BIND's own, also one the record names (the node added it
  // before the operator defined it): such a zone left in BIND's added-zone database would make
  // BIND refuse its configuration.
  enum class NodeFile { kIncluded, kRecordOnly };

  // `mainConf`: the configuration to list; blank for BIND's default one, whose files are then
  // found among `bind`'s candidates. The list comes from the checker `checker` finds.
  BindOwnZones(BindPaths bind, checkconf::HostParts checker, std::string mainConf = "",
               NodeFile nodeFile = NodeFile::kIncluded)
      : bind_(std::move(bind)),
        checker_(std::move(checker)),
        mainConf_(std::move(mainConf)),
        nodeFile_(nodeFile) {}

  // `zonesFile` is the node's own file; `tmpl` and `candidates` (the zone count about to be
  // written) size the checker's time limit, which covers the zones file where it reads it too.
  Result<std::shared_ptr<const OwnZones>> Get(const std::string& zonesFile, std::string_view tmpl,
                                              std::size_t candidates);

  // How many times named-checkconf ran; for tests.
  int runs() const { return runs_; }

 private:
  struct Stamp {
    std::string path;
    bool exists = false;
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::vector<Stamp> stamps(const std::string& zonesFile) const;

  BindPaths bind_;
  checkconf::HostParts checker_;
  std::string mainConf_;
  NodeFile nodeFile_;
  std::vector<Stamp> key_;
  std::shared_ptr<const OwnZones> cached_;
  // A list learnt only from clashes with the zones file is incomplete: listed again next time.
  bool complete_ = false;
  // The zones file could not be hidden from the checker once: not tried again.
  bool hidingFailed_ = false;
  int runs_ = 0;
};

// The names of the zone statements at the top level of a configuration text, as written.
std::vector<std::string> declaredZones(std::string_view text);

}  // namespace mhaven::bind
