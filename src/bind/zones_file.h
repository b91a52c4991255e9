#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "bind/writer.h"

// Reading back a zones include file that this program wrote: which zones it holds and from
// which master each is slaved. The mass-removal brake counts the zones of the file BIND runs,
// and the plan compares the file on disk with what a commit would write.
namespace mhaven::bind {

struct ZonesFileContent {
  // The zones in file order. `IP` is empty when the file could not be read block by block
  // (see `byTemplate`).
  std::vector<Zone> zones;
  // True when the file is a sequence of blocks of the current template, as the writer renders
  // them; false when the zones were found by their `zone "name"` statements instead (a file
  // written with an earlier template, or edited by hand).
  bool byTemplate = true;
};

// The zones of `content`, a zones include file rendered from `tmpl`. Never fails: a file that
// does not follow the template is read statement by statement.
ZonesFileContent ParseZonesFile(std::string_view content, std::string_view tmpl);

// The path of the data file that the template's first `file` statement names, placeholders
// left in; "" when the template names none.
std::string TemplateDataFile(std::string_view tmpl);

// Reads and parses the file at `path`; a missing file holds no zones.
Result<ZonesFileContent> ReadZonesFile(const std::string& path, std::string_view tmpl);

}  // namespace mhaven::bind
