// The VFS of the kernel model: the character-device and device-file-system
// registries, the node owner and mode check at open, and file descriptors.
// Access modes are 2.4's: O_RDONLY asks read permission and opens for
// reading, O_WRONLY write, O_RDWR both; the mode 3 asks both permissions and
// opens for neither (ioctl only). A read or write the file is not open for
// is refused (-EBADF) before the driver is called.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dev_node.h"
#include "platform/kernel.h"

namespace sim {

class Kernel;
struct Task;

struct ChrDev {
    unsigned major;
    std::string name;
    file_operations *fops;
};

constexpr unsigned FMODE_READ = 1;
constexpr unsigned FMODE_WRITE = 2;

struct OpenFile {
    file f{};
    inode ino{};
    DevNode node;
    file_operations *fops = nullptr;  // null once its module's code has gone
    unsigned mode = 0;                // FMODE_READ, FMODE_WRITE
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
    // A second descriptor of `from`'s open file for `to`, as a thread
    // sharing the file table has it: calls through either reach the same
    // file, and only the last close releases it. -EBADF for no such file.
    int share(Task &from, int fd, Task &to);
    // Drops `to`'s shared descriptor (not the last one) without a call.
    void unshare(Task &to, int fd);
    std::size_t open_files() const;
    // Cuts the open files whose operations lie where `inside` says off from
    // them (their module's code is going): later calls fail with -ENODEV and
    // the close releases nothing. Returns how many there were.
    std::size_t cut_off_files(const std::function<bool(const void *)> &inside);

  private:
    OpenFile *lookup(Task &t, int fd);

    Kernel &k_;
    std::map<unsigned, ChrDev> chrdevs_;
    std::map<devfs_handle_t, std::unique_ptr<DevNode>> nodes_;
    std::map<std::pair<int, int>, std::shared_ptr<OpenFile>> files_;  // (pid, fd)
};

}  // namespace sim
