#pragma once
// The kit's data directory: the folder given at registration, where the kit
// keeps its files (debug configuration, archives, logs). Empty until the
// transport facade's registration sets it; components join "dir + name", so
// the text ends in "/" once set. Tests set it to their own temporary folder.

#include <string>

namespace vrl {

class DataDirectory {
public:
    static void set(const std::string& dir);
    static std::string get();
};

}  // namespace vrl
