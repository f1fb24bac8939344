#pragma once
// The call-data file of a local user: the last end-of-call report the
// service has not accepted, kept as the exact bytes that were posted.
//
// Files are private to the user (0600), never followed through a symbolic
// link (one planted at the name is replaced), and replaced atomically through
// VRLSafeFile, so a crash leaves the old or the new report, never a mix.

#include <cstddef>
#include <cstdint>
#include <string>

// Largest file read back; a larger one is not a report of ours.
constexpr size_t kMaxCallDataFileBytes = 16 * 1024 * 1024;

// The whole file; empty when it cannot be opened, is not a regular file, is
// empty or is larger than `maxBytes`.
std::string read_calldata(const std::string& path, size_t maxBytes = kMaxCallDataFileBytes);
// Replaces the file with `content`; false when it cannot be written.
bool write_calldata(const std::string& path, const std::string& content);
// Removes the file: 0 on success, else the errno of the failure.
int32_t rm_calldata(const std::string& path);
