// A throw-away SQLite timetable store in its own temporary directory, filled with SQL.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>

namespace kesu::test {

class TempStore {
 public:
  TempStore() {
    std::random_device seed;
    dir_ = std::filesystem::temp_directory_path() / ("kesu-store-" + std::to_string(seed()) + std::to_string(seed()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "store.db").string();
  }
  ~TempStore() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  const std::string& path() const { return path_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Runs SQL against the store (created on first use).
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  // The connections table with the suggested schema, without rows.
  void create_connections() {
    exec(
        "CREATE TABLE connections(trip_id TEXT, route_id TEXT, service_id TEXT, direction_id TEXT, "
        "from_stop_id TEXT, to_stop_id TEXT, departure, arrival, stop_sequence)");
  }
  void create_permissions() {
    exec("CREATE TABLE connection_permissions(trip_id TEXT, stop_sequence, can_board, can_alight)");
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace kesu::test
