// GeoLite2 City databases for tests and benchmarks, written by Debian's
// MaxMind DB writer (libmaxmind-db-writer-perl), and a way to run a program
// and read what it prints (mmdblookup).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace wrenmoor::geo::testing {

struct CityRecord {
  std::string network;  // "81.2.69.0/24", "2001:db8::/32"
  std::string data;     // the record as JSON, in the GeoLite2 City shape
};

// Writes the database to `out` with the database type in its metadata;
// aborts the program when the writer fails.
void WriteCityDatabase(const std::filesystem::path& out, const std::vector<CityRecord>& records,
                       const std::string& database_type = "GeoLite2-City");

// `count` networks below 2001:db8::/32 (2001:db8:<i >> 16>:<i & 0xffff>::/64,
// the first 65,536 also as 10.x.y.0/24), each with a full record.
void WriteLargeCityDatabase(const std::filesystem::path& out, int count);

// A full record: city, country, one subdivision and a location.
std::string FullRecord(const std::string& city, const std::string& country_code, const std::string& country,
                       const std::string& region, double latitude, double longitude, const std::string& time_zone);

// Runs `argv` and returns its standard output; `status` gets the exit status.
std::string RunProgram(const std::vector<std::string>& argv, int* status = nullptr);

}  // namespace wrenmoor::geo::testing
