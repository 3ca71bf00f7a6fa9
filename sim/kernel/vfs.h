// The VFS of the kernel model: the character-device and device-file-system
// registries, the node owner and mode check at open, and file descriptors.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel.h"

namespace sim {

class Kernel;
struct Task;

struct ChrDev {
    unsigned major;
    std::string name;
    file_operations *fops;
};

struct DevNode {
    std::string name;
    unsigned major;
    unsigned minor;
    unsigned mode;  // type and permission bits
    file_operations *fops;
    int owner_uid = 0;
    int owner_gid = 0;
};

struct OpenFile {
    file f{};
    inode ino{};
    DevNode node;
    file_operations *fops = nullptr;
};

class Vfs {
  public:
    explicit Vfs(Kernel &k) : k_(k) {}

    // Kernel side.
    int register_chrdev(unsigned major, const char *name, file_operations *fops);
    int unregister_chrdev(unsigned major, const char *name);
    devfs_handle_t register_node(const char *name, unsigned major, unsigned minor, unsigned mode,
                                 file_operations *fops);
    void unregister_node(devfs_handle_t handle);
    const std::map<unsigned, ChrDev> &chrdevs() const { return chrdevs_; }
    std::vector<const DevNode *> nodes() const;
    const DevNode *node(const std::string &name) const;

    // System calls, in the calling process's context. Paths are "/dev/NAME".
    int open(Task &t, const std::string &path, unsigned flags);
    long read(Task &t, int fd, std::uint32_t uaddr, std::size_t count);
    long write(Task &t, int fd, std::uint32_t uaddr, std::size_t count);
    int ioctl(Task &t, int fd, unsigned cmd, unsigned long arg);
    int close(Task &t, int fd);
    std::size_t open_files() const;

  private:
    OpenFile *lookup(Task &t, int fd);

    Kernel &k_;
    std::map<unsigned, ChrDev> chrdevs_;
    std::map<devfs_handle_t, std::unique_ptr<DevNode>> nodes_;
    std::map<std::pair<int, int>, std::unique_ptr<OpenFile>> files_;  // (pid, fd)
};

}  // namespace sim
