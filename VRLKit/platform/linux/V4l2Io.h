#pragma once
// The camera layer's only door to the kernel: finding video device nodes and
// the open/ioctl/close calls on them. The production form calls the system;
// tests install one that answers from fixtures.

#include <memory>
#include <string>
#include <vector>

class V4l2Io {
public:
    virtual ~V4l2Io() = default;

    // Video device nodes (/dev/video*) in name order; empty when none.
    virtual std::vector<std::string> devicePaths() = 0;
    // The stable name of the node (its /dev/v4l/by-id link), empty when none.
    virtual std::string stableIdOf(const std::string& path) = 0;
    // As the system calls: a descriptor or -1; 0 or -1 with errno set.
    virtual int open(const std::string& path) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void close(int fd) = 0;

    static std::shared_ptr<V4l2Io> shared();
    // An empty pointer puts the system form back.
    static void installSharedForTesting(std::shared_ptr<V4l2Io> io);
};
