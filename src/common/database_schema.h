// What a reader's database must hold before anything is read of it: the objects its writer
// creates, each a table or an index declared as that writer declares it, and nothing else. A
// database is a host-given file, and its schema is what its queries run: a view of a table's
// name makes values of any length from a file of a few pages (a view's zeroblob(900000000) is
// a 900 MB text read from a 229 KB file), a trigger or a generated column runs what it says, and
// a table of the right name but other columns reads as something else. A schema object is
// compared by its type, its name, its table's name and its CREATE statement, token by token
// (SQLite's white space and the case of letters aside: the writers' statements hold no quoted
// text), so that the databases the writers made, earlier versions of them too, read as before.
// An object the writer creates may be missing (a store written before a table existed): a query
// of it fails as SQLite says.
//
// A connection's schema is the one checked for as long as it is open: the readers' file system
// tells SQLite that the file never changes (common/database_vfs.h), so that SQLite never looks
// for a change and takes the schema once. Should a file rewritten in place be read otherwise,
// what its queries make is still bounded as every value is (common/database_path.h).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;

namespace kesu {

// An object of a database as its writer creates it: its type ("table" or "index"), name, the
// table it belongs to, and its CREATE statement.
struct SchemaObject {
  std::string_view type;
  std::string_view name;
  std::string_view table;
  std::string_view sql;
};

// The schema of one kind of database.
struct DatabaseSchema {
  std::string_view database;  // what a refusal calls the file: "store", "database"
  std::string_view kind;      // what the writer makes: "timetable store", "shape database"
  std::span<const SchemaObject> objects;
};

// Why not to read the main database of `db`, the text a reader puts after its prefix, or nothing
// where every object of its schema is one of `schema.objects`, in type, name, table and
// statement. Of the objects refused, the most telling is named: one of a type the writer makes
// none of ("store with view connections, which is not read: a timetable store holds no view"),
// else one of a name the writer gives declared otherwise ("store with table connections declared
// otherwise than in a timetable store, which is not read: a timetable store declares it CREATE
// TABLE connections(...)"), else one of another name ("store with table extra, which is not
// read: a timetable store holds no table of that name"). Where SQLite cannot read the schema, its
// words ("file is not a database"). Called before anything else the connection runs, it reads the
// schema itself, and stops reading one of many more objects than `schema.objects`, whose rows may
// share their statements' bytes, so that SQLite would parse far more than the file holds ("store
// with more objects than a timetable store holds (6), which is not read").
std::optional<std::string> schema_refusal(sqlite3* db, const DatabaseSchema& schema);

}  // namespace kesu
