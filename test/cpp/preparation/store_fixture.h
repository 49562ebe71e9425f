// A throw-away SQLite timetable store in its own temporary directory, filled with SQL.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/declared_schema.h"
#include "timetable/preparation/store_schema.h"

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

  // A table of a timetable store (connections, its index, connection_permissions ...) as
  // gtfs-to-store creates it, without rows.
  void create(std::string_view name) { exec(std::string(written(timetable::timetable_store_schema(), name))); }
  void create_connections() { create("connections"); }
  void create_permissions() { create("connection_permissions"); }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

// One connection row of a random store: chronological hops of a trip with increasing
// sequences, now and then not chained to the hop before.
struct RandomHop {
  std::string trip, route, service;
  int from, to, departure, arrival, sequence;
};

inline std::vector<RandomHop> random_hops(std::mt19937& rng, int maxTrips, int services, int routes, int stops,
                                          int maxHops, int maxStart) {
  std::vector<RandomHop> hops;
  for (int t = 0, trips = 1 + int(rng() % maxTrips); t < trips; ++t) {
    const std::string service = "S" + std::to_string(rng() % services);
    int time = int(rng() % maxStart), sequence = 1 + int(rng() % 3), stop = int(rng() % stops);
    for (int h = 0, count = 1 + int(rng() % maxHops); h < count; ++h) {
      const int from = rng() % 4 == 0 ? int(rng() % stops) : stop;
      const int to = int(rng() % stops);
      const int departure = time + int(rng() % 120);
      const int arrival = departure + int(rng() % 300);
      hops.push_back({"t" + std::to_string(t), "R" + std::to_string(rng() % routes), service, from, to, departure,
                      arrival, sequence});
      sequence += 1 + int(rng() % 2);
      stop = to;
      time = arrival;
    }
  }
  return hops;
}

inline std::string connection_rows(const std::vector<RandomHop>& hops) {
  std::string sql = "INSERT INTO connections VALUES";
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const auto& h = hops[i];
    sql += std::string(i ? "," : "") + "('" + h.trip + "','" + h.route + "','" + h.service + "','0','s" +
           std::to_string(h.from) + "','s" + std::to_string(h.to) + "'," + std::to_string(h.departure) + "," +
           std::to_string(h.arrival) + "," + std::to_string(h.sequence) + ")";
  }
  return sql;
}

}  // namespace kesu::test
