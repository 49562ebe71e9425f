// Reading a whole input file, for the benchmarks that take their inputs from files.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kesu::bench {

inline std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace kesu::bench
