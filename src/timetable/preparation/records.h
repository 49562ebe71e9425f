// Plain records of the timetable preparation functions: the service timetable read from a
// SQLite store, and the departure and transfer indexes prepared for the timetable kernel.
// Field names and order are those of the JavaScript objects; segment and index columns keep
// the element types of the typed arrays they become, so the host can pass them on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kesu::timetable {

// ---- service timetable reading -----------------------------------------------------------

// One active instance of a service: its connections run shifted by offsetSeconds.
struct ServiceInstance {
  std::string serviceId;
  std::int32_t offsetSeconds = 0;
  std::string serviceDate;  // not interpreted; returned per trip
};

struct ServiceTimetableInput {
  std::string storePath;
  std::vector<std::string> stopIds;     // fixed stop indices: stopIds[i] becomes stop i
  std::vector<std::string> serviceIds;  // active at offset 0 when serviceInstances is absent
  bool hasConnectionPermissions = false;
  std::optional<std::uint32_t> segmentCount;  // expected row count; reserves and guards the read
  std::optional<std::vector<ServiceInstance>> serviceInstances;
  std::optional<std::uint32_t> maximumDepartureSeconds;  // inclusive; absent = 4294967295
  bool storeTables = false;  // also read the store's side tables (storeTablesJson)
};

struct ServiceTimetableResult {
  std::vector<std::string> stopIds;
  std::vector<std::uint32_t> departureSeconds;
  std::vector<std::uint32_t> arrivalSeconds;
  std::vector<std::uint32_t> fromStop;
  std::vector<std::uint32_t> toStop;
  std::vector<std::uint32_t> sequence;
  std::vector<std::uint32_t> segmentTrip;
  std::vector<std::uint32_t> segmentRun;
  std::vector<std::uint8_t> continuityBreak;
  std::vector<std::uint8_t> canBoard;
  std::vector<std::uint8_t> canAlight;
  std::vector<std::uint32_t> tripStart;  // trips + 1 entries, last = segment count
  std::vector<std::string> tripIds;
  std::vector<std::string> routeIds;
  std::vector<std::string> serviceIds;
  std::vector<std::string> directionIds;
  std::vector<std::string> tripServiceDates;
  std::uint32_t runCount = 0;
  std::uint32_t stopCount = 0;
  std::optional<std::string> storeTablesJson;  // when storeTables: timetable/preparation/store_tables.h
};

// ---- departure and transfer indexes ------------------------------------------------------

// 4294967295 in transferFrom / transferTo marks a row without a stop at that end.
struct TimetablePreparationInput {
  std::vector<std::uint32_t> departureSeconds;
  std::vector<std::uint32_t> fromStop;
  std::vector<std::uint8_t> canBoard;
  std::vector<std::uint8_t> retainedStops;  // its length is the stop count
  std::vector<double> coordinates;          // lon, lat per stop
  std::vector<std::uint32_t> transferFrom;
  std::vector<std::uint32_t> transferTo;
  std::vector<double> transferSeconds;
  std::vector<std::uint32_t> forbiddenFrom;
  std::vector<std::uint32_t> forbiddenTo;
  std::vector<std::uint32_t> stationOffset;
  std::vector<std::uint32_t> stationMembers;
  double walkingSpeedKph = 0;
};

struct TimetablePreparationResult {
  std::vector<std::uint32_t> departureOffset;
  std::vector<std::uint32_t> departureOrder;
  std::vector<std::uint32_t> transferOffset;
  std::vector<std::uint32_t> transferTo;
  std::vector<std::uint32_t> transferDuration;
  std::uint64_t sourceExpandedTransferEdges = 0;
  std::uint64_t excludedNonServiceTransferEdges = 0;
  std::uint64_t excludedNonServiceStationMembers = 0;
};

}  // namespace kesu::timetable
