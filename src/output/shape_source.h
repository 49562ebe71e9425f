// Reading transit shapes from a shape database: a SQLite file with the table
// shape_points(shape_id, sequence, lon, lat). The file is opened read-only and never created,
// read only where its schema is what gtfs-to-shapes writes (shape_database_schema: no view, no
// table of other columns), and the one query stays prepared between reads. Coordinates are read leniently: a row whose
// longitude or latitude cannot be read as a finite number is left out, silently. A read may
// take work in proportion to the file's size and no more, so a hostile database cannot make
// it run without end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/call_error.h"
#include "common/database_schema.h"
#include "output/shape_geometry.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kesu::output {

class ShapeGeometrySource {
 public:
  // Fails with "Native shape geometry: ..." carrying SQLite's text, or the refusal of a schema
  // that is not gtfs-to-shapes' ("database with view shape_points, which is not read: a shape
  // database holds no view", common/database_schema.h).
  static Result<ShapeGeometrySource> open(const std::string& path);

  // The shape's points in `sequence` order, or none when fewer than two rows are usable.
  Result<std::optional<ShapeGeometry>> read_shape(std::string_view shapeId);

  // Closes the database; later reads fail, a second close does nothing.
  void close();
  bool is_open() const { return database_ != nullptr; }
  // The heap SQLite holds for the open database: its page cache, schema and statements.
  std::uint64_t memory_bytes() const;

 private:
  struct CloseDatabase {
    void operator()(sqlite3* db) const;
  };
  struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const;
  };

  // Declared in this order so the statement is finalized before its database closes. The
  // connection holds the descriptor of the file it reads, and closes it as it closes.
  std::unique_ptr<sqlite3, CloseDatabase> database_;
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement_;  // prepared on first use
};

// What a shape database holds: the tables gtfs-to-shapes creates, declared as it declares them.
const DatabaseSchema& shape_database_schema();

// What the engine is told the source holds: its database's memory while it is open.
NativeFootprint native_footprint(const ShapeGeometrySource& source);

// How a TEXT coordinate reads: valid UTF-8, trimmed of Unicode white space, empty as 0,
// otherwise a decimal number; none when the text does not read (the row is left out).
std::optional<double> parse_coordinate_text(std::string_view text);

}  // namespace kesu::output
