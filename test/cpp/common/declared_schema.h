// The statements a writer declares a database's objects with (common/database_schema.h), for the
// tests that make databases as the writers do, or rows under their declarations that no writer of
// those declarations could store.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/database_schema.h"

namespace kesu::test {

// The CREATE statement of object `name` of `schema`.
inline std::string_view written(const DatabaseSchema& schema, std::string_view name) {
  for (const SchemaObject& object : schema.objects) {
    if (object.name == name) return object.sql;
  }
  ADD_FAILURE() << "no object " << name;
  return {};
}

// SQL that declares table `table` by `sql`, whatever it was made with: a database whose rows hold
// what that declaration would refuse (a NULL where it says NOT NULL, a text where it says REAL),
// as only a hostile writer's can. A table declared WITHOUT ROWID is to be made so, of the same key.
inline std::string declaring(std::string_view table, std::string_view sql) {
  return "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql='" + std::string(sql) + "' WHERE name='" +
         std::string(table) + "'; PRAGMA writable_schema=OFF;";
}

}  // namespace kesu::test
