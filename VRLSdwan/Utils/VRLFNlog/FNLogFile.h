#pragma once
// One log file of a file device, and the naming, directory and roll-over
// rules of log files.

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

namespace FNLog {

class FileHandler {
public:
    FileHandler() = default;
    ~FileHandler() { close(); }
    FileHandler(const FileHandler&) = delete;
    FileHandler& operator=(const FileHandler&) = delete;

    // Opens `path` for appending; false when it cannot be opened.
    bool open(const char* path);
    void close();
    bool is_open() const { return file_ != nullptr; }
    // Bytes written; fewer than `len` on failure (the error state is then
    // cleared, so a later write tries again).
    size_t write(const char* data, size_t len);
    // False when the open file's path no longer names it (the file or its
    // directory was removed or replaced).
    bool still_at_path() const;
    void flush();
    // Size of the open file on disk; -1 when it cannot be read.
    long long file_size() const;

    // Creates every missing directory before each "/" of `path` (mode 0700);
    // true when all exist.
    static bool create_dir(const std::string& path);
    static bool is_dir(const std::string& path);
    // Moves `path` to "path.<depth>" after moving that one further, deleting
    // what would pass `max_depth`.
    static bool rollback(const std::string& path, int depth, int max_depth);

private:
    FILE* file_ = nullptr;
    std::string path_;
};

// The file name of a device: the template (or the default one when empty)
// with ".log" appended and its "$" tokens replaced.
std::string MakeFileName(const std::string& file_template, int channel_id, int device_id, const struct tm& t);

// The process's name as used in log file names (the executable's file name).
const std::string& ProcessName();

}  // namespace FNLog
