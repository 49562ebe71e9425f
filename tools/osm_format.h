// The format of an OpenStreetMap extract, told by its first bytes rather than its name: a file
// is named as its maker chose (a link "streets-latest", a download saved under any name), and
// the reader, told the format from the name, refused one whose name has no known suffix.
#pragma once

#include <string>

#include "common/regular_file.h"

namespace kesu::tools {

enum class OsmFormat { pbf, xml, none };

// The format of the extract open as `file` (opened at `path`, which messages name): pbf for a
// file that starts as an OSM PBF does, a 4-byte big-endian length (at most 64 KiB) then a
// BlobHeader of that length whose type is "OSMHeader", or that ends inside those bytes as far as
// they go (a download's first bytes: the reader then says where it ends); xml for one whose
// first bytes, after an optional byte order mark and white space, are "<?xml" or "<osm" (or as
// much of them as it holds); none for anything else. Throws std::runtime_error "<path>: <the
// system's words>" where the file cannot be read.
OsmFormat osm_format(const std::string& path, const RegularFile& file);

}  // namespace kesu::tools
