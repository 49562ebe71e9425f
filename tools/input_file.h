// The files a tool is handed by path. Only a regular file (or a link to one) is read: a FIFO at
// the path would keep the tool waiting in open() for a writer that may never come, and a folder
// or a device is never an input. The path is opened once without blocking and the descriptor it
// gave is checked (common/regular_file.h, as the kernel opens its files); everything the tool
// reads comes through that descriptor, so the path cannot be swapped for a FIFO after the check.
#pragma once

#include <cstdint>
#include <string>

#include "common/regular_file.h"

namespace kesu::tools {

// `path` opened read-only, a regular file. Throws std::runtime_error "<path>: <reason>": "not a
// regular file", or the system's words ("No such file or directory").
RegularFile open_input_file(const std::string& path);

// A name under which the file `file` holds open, and nothing else, opens again:
// /proc/self/fd/<descriptor>. For a library that opens its input by name itself (the
// OpenStreetMap reader): it reads the file that was checked, never what the path names later,
// and never takes the name for standard input or a URL to fetch.
std::string descriptor_name(const RegularFile& file);

// Throws std::runtime_error "<path>: it changed while it was read (is it still being written?)"
// where `file`, opened at `path`, is no longer as it was opened: another size or modification
// time (written in place, cut short, grown). Called once the file was read: what was read of a
// file being written is not one file's.
void check_unchanged(const std::string& path, const RegularFile& file);

// How reading a whole file ended.
enum class FileText { read, too_large, failed };

// Appends the bytes of `file` from its start to `text`, at most `most_bytes` of them: a file
// that claims or grows to more is too_large (and `text` holds what was read), a read that fails
// is failed.
FileText read_file_text(const RegularFile& file, std::uint64_t most_bytes, std::string& text);

}  // namespace kesu::tools
