#include "kernel/vfs.h"

#include <set>

#include "kernel/kernel.h"
#include "kernel/module_loader.h"

namespace sim {

namespace {
constexpr int kENOENT = 2;
constexpr int kEBADF = 9;
constexpr int kENOTTY = 25;
constexpr unsigned kO_TRUNC = 01000;
}  // namespace

int Vfs::register_chrdev(unsigned major, const char *name, file_operations *fops) {
    if (k_.faults.register_chrdev != 0) return k_.faults.register_chrdev;
    if (major == 0 || major > 254 || fops == nullptr) return -EINVAL;
    if (chrdevs_.count(major)) return -EBUSY;
    chrdevs_[major] = ChrDev{major, name ? name : "", fops};
    return 0;
}

int Vfs::unregister_chrdev(unsigned major, const char *name) {
    auto it = chrdevs_.find(major);
    if (it == chrdevs_.end() || it->second.name != (name ? name : "")) return -EINVAL;
    chrdevs_.erase(it);
    return 0;
}

devfs_handle_t Vfs::register_node(const char *name, unsigned major, unsigned minor, unsigned mode,
                                  file_operations *fops) {
    auto n = std::make_unique<DevNode>(DevNode{name ? name : "", major, minor, mode, fops, 0, 0});
    devfs_handle_t h = n.get();
    nodes_[h] = std::move(n);
    return h;
}

void Vfs::unregister_node(devfs_handle_t handle) {
    if (handle == nullptr) return;
    if (nodes_.erase(handle) == 0) k_.error("devfs_unregister of an unknown handle");
}

std::vector<const DevNode *> Vfs::nodes() const {
    std::vector<const DevNode *> v;
    for (auto &[h, n] : nodes_) v.push_back(n.get());
    return v;
}

const DevNode *Vfs::node(const std::string &name) const {
    for (auto &[h, n] : nodes_)
        if (n->name == name) return n.get();
    return nullptr;
}

OpenFile *Vfs::lookup(Task &t, int fd) {
    auto it = files_.find({t.ts.pid, fd});
    return it == files_.end() ? nullptr : it->second.get();
}

int Vfs::open(Task &t, const std::string &path, unsigned flags) {
    k_.preempt();
    const std::string prefix = "/dev/";
    if (path.rfind(prefix, 0) != 0) return -kENOENT;
    const DevNode *n = node(path.substr(prefix.size()));
    if (n == nullptr) return -kENOENT;
    // 2.4's filp_open: the access mode counted up (0, 1, 2 to read, write,
    // both) asks the permissions, except 3, which asks both; O_TRUNC asks
    // write. The file is open for (flags + 1) & 3, so 3 opens for neither.
    unsigned asked = flags;
    if (((asked + 1) & 3) != 0) ++asked;
    if ((flags & kO_TRUNC) != 0) asked |= 2;
    const unsigned want = (asked & 1 ? 4u : 0u) | (asked & 2 ? 2u : 0u);
    // Owner, group, others; root passes every read and write check.
    if (t.uid != 0) {
        const unsigned perm = t.uid == n->owner_uid   ? (n->mode >> 6) & 7
                              : t.gid == n->owner_gid ? (n->mode >> 3) & 7
                                                      : n->mode & 7;
        if ((perm & want) != want) return -EACCES;
    }
    auto it = chrdevs_.find(n->major);
    file_operations *fops = it != chrdevs_.end() ? it->second.fops : n->fops;
    if (fops == nullptr) return -ENODEV;
    if (fops->owner != nullptr && !k_.loader().try_get(fops->owner)) return -ENODEV;
    auto of = std::make_shared<OpenFile>();
    of->node = *n;
    of->fops = fops;
    of->mode = (flags + 1) & 3;
    of->f.f_op = fops;
    of->f.f_flags = flags;
    of->ino.i_rdev = (n->major << 8) | n->minor;
    if (fops->open != nullptr) {
        const int r = fops->open(&of->ino, &of->f);
        if (r < 0) {
            if (fops->owner != nullptr) k_.loader().put(fops->owner);
            return r;
        }
    }
    int fd = 3;
    while (files_.count({t.ts.pid, fd})) ++fd;
    files_[{t.ts.pid, fd}] = std::move(of);
    return fd;
}

long Vfs::read(Task &t, int fd, std::uint32_t uaddr, std::size_t count) {
    k_.preempt();
    OpenFile *of = lookup(t, fd);
    if (of == nullptr || (of->mode & FMODE_READ) == 0) return -kEBADF;
    if (of->fops == nullptr) return -ENODEV;
    if (of->fops->read == nullptr) return -EINVAL;
    long long pos = 0;
    return of->fops->read(&of->f, reinterpret_cast<char *>(static_cast<std::uintptr_t>(uaddr)),
                          count, &pos);
}

long Vfs::write(Task &t, int fd, std::uint32_t uaddr, std::size_t count) {
    k_.preempt();
    OpenFile *of = lookup(t, fd);
    if (of == nullptr || (of->mode & FMODE_WRITE) == 0) return -kEBADF;
    if (of->fops == nullptr) return -ENODEV;
    if (of->fops->write == nullptr) return -EINVAL;
    long long pos = 0;
    return of->fops->write(
        &of->f, reinterpret_cast<const char *>(static_cast<std::uintptr_t>(uaddr)), count, &pos);
}

int Vfs::ioctl(Task &t, int fd, unsigned cmd, unsigned long arg) {
    k_.preempt();
    OpenFile *of = lookup(t, fd);
    if (of == nullptr) return -kEBADF;
    if (of->fops == nullptr) return -ENODEV;
    if (of->fops->ioctl == nullptr) return -kENOTTY;
    return of->fops->ioctl(&of->ino, &of->f, cmd, arg);
}

int Vfs::close(Task &t, int fd) {
    k_.preempt();
    auto it = files_.find({t.ts.pid, fd});
    if (it == files_.end()) return -kEBADF;
    std::shared_ptr<OpenFile> of = std::move(it->second);
    files_.erase(it);
    if (of.use_count() > 1 || of->fops == nullptr) return 0;
    int r = 0;
    if (of->fops->release != nullptr) r = of->fops->release(&of->ino, &of->f);
    if (of->fops->owner != nullptr) k_.loader().put(of->fops->owner);
    return r;
}

int Vfs::share(Task &from, int fd, Task &to) {
    auto it = files_.find({from.ts.pid, fd});
    if (it == files_.end()) return -kEBADF;
    int to_fd = 3;
    while (files_.count({to.ts.pid, to_fd})) ++to_fd;
    files_[{to.ts.pid, to_fd}] = it->second;
    return to_fd;
}

void Vfs::unshare(Task &to, int fd) {
    auto it = files_.find({to.ts.pid, fd});
    if (it != files_.end() && it->second.use_count() > 1) files_.erase(it);
}

std::size_t Vfs::open_files() const {
    std::set<const OpenFile *> distinct;
    for (const auto &[key, of] : files_) distinct.insert(of.get());
    return distinct.size();
}

std::size_t Vfs::cut_off_files(const std::function<bool(const void *)> &inside) {
    std::size_t n = 0;
    for (auto &[key, of] : files_)
        if (of->fops != nullptr && inside(of->fops)) {  // a shared file counts once
            of->fops = nullptr;
            of->f.f_op = nullptr;
            ++n;
        }
    return n;
}

}  // namespace sim
