#include "kernel/module_loader.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "kernel/kernel.h"
#include "kernel/vfs.h"

namespace sim {

namespace {
constexpr int kENOEXEC = 8;
constexpr int kENOENT = 2;

template <typename T>
T get(const std::vector<std::uint8_t> &b, std::size_t off) {
    T v{};
    if (off + sizeof(T) <= b.size()) std::memcpy(&v, b.data() + off, sizeof(T));
    return v;
}
}  // namespace

std::optional<std::vector<std::uint8_t>> read_elf_section(const std::string &path,
                                                          const std::string &section) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    if (b.size() < 52 ||
        std::memcmp(b.data(),
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        b[5] != 1)
        return std::nullopt;
    const bool is64 = b[4] == 2;
    const std::uint64_t shoff = is64 ? get<std::uint64_t>(b, 0x28) : get<std::uint32_t>(b, 0x20);
    const std::uint16_t shentsize = get<std::uint16_t>(b, is64 ? 0x3A : 0x2E);
    const std::uint16_t shnum = get<std::uint16_t>(b, is64 ? 0x3C : 0x30);
    const std::uint16_t shstrndx = get<std::uint16_t>(b, is64 ? 0x3E : 0x32);
    auto sh = [&](unsigned i, unsigned field) -> std::uint64_t {
        const std::size_t base = shoff + static_cast<std::size_t>(i) * shentsize;
        // fields: 0 name, 1 offset, 2 size
        if (is64)
            return field == 0 ? get<std::uint32_t>(b, base)
                              : get<std::uint64_t>(b, base + (field == 1 ? 0x18 : 0x20));
        return get<std::uint32_t>(b, base + (field == 0 ? 0 : field == 1 ? 0x10 : 0x14));
    };
    if (shstrndx >= shnum) return std::nullopt;
    const std::uint64_t strtab = sh(shstrndx, 1);
    for (unsigned i = 0; i < shnum; ++i) {
        const std::size_t name_off = strtab + sh(i, 0);
        if (name_off >= b.size()) continue;
        const char *name = reinterpret_cast<const char *>(b.data() + name_off);
        if (section == std::string(name, strnlen(name, b.size() - name_off))) {
            const std::uint64_t off = sh(i, 1), size = sh(i, 2);
            if (off + size > b.size()) return std::nullopt;
            return std::vector<std::uint8_t>(b.begin() + static_cast<long>(off),
                                             b.begin() + static_cast<long>(off + size));
        }
    }
    return std::nullopt;
}

ModuleTags read_module_tags(const std::string &path) {
    ModuleTags tags;
    auto sec = read_elf_section(path, ".modinfo");
    if (!sec) return tags;
    std::string cur;
    for (std::uint8_t c : *sec) {
        if (c != 0) {
            cur.push_back(static_cast<char>(c));
            continue;
        }
        if (!cur.empty()) {
            const auto eq = cur.find('=');
            if (eq != std::string::npos) tags.emplace_back(cur.substr(0, eq), cur.substr(eq + 1));
            cur.clear();
        }
    }
    return tags;
}

std::string format_modinfo(const std::string &path, const ModuleTags &tags) {
    std::string out = "filename:       " + path + "\n";
    for (auto &[k, v] : tags) {
        std::string key = k + ":";
        if (key.size() < 16) key.resize(16, ' ');
        out += key + v + "\n";
    }
    return out;
}

ModuleLoader::~ModuleLoader() {
    if (handle_ != nullptr) dlclose(handle_);
}

void ModuleLoader::close_object(const char *why) {
    if (k_.vfs().cut_off_files([this](const void *p) { return contains(p); }) != 0) k_.error(why);
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
    image_.reset();
    self_ = nullptr;
    init_ = nullptr;
    cleanup_ = nullptr;
    ranges_.clear();
    use_count_ = 0;
    initializing_ = false;
    deleted_ = false;
}

bool ModuleLoader::contains(const void *p) const {
    if (image_ != nullptr) return image_->contains(p);
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    for (auto &[lo, hi] : ranges_)
        if (a >= lo && a < hi) return true;
    return false;
}

void *ModuleLoader::symbol(const char *name) const {
    if (image_ != nullptr) return image_->symbol(name);
    return handle_ ? dlsym(handle_, name) : nullptr;
}

bool ModuleLoader::try_get(module *m) {
    // 2.4's try_inc_mod_count: refused once the module is marked deleted.
    if (m != self_ || !loaded() || deleted_) return false;
    ++use_count_;
    return true;
}

void ModuleLoader::put(module *m) {
    if (m == self_ && use_count_ > 0) --use_count_;
}

namespace {

// qemu-arm runs a 32-bit process in the low 4 GiB and takes every jump at or
// above 0xFFFF0000 for a call of the kernel's helper page; its mmap climbs
// through the address space as modules come and go, so after enough loads a
// module's code can land there and cannot run. The top pages are held, once,
// so that nothing is placed there (on a real 32-bit system they are the
// kernel's and the mapping fails, which is as good).
void keep_the_top_pages_free() {
    if constexpr (sizeof(void *) == 4) {
        static bool done = false;
        if (done) return;
        done = true;
        const std::uintptr_t top = 0xFFFF1000u;
        void *want = reinterpret_cast<void *>(top);
        // Up to the last page: qemu takes no mapping that ends at 4 GiB, and
        // no module (code and data) fits in the one page left.
        const std::size_t size = 0xFFFFF000u - top;
        void *got = mmap(want, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (got != MAP_FAILED && got != want) munmap(got, size);
    }
}

}  // namespace

int ModuleLoader::load(const std::string &path) {
    if (loaded()) return -EBUSY;
    ModuleTags tags = read_module_tags(path);
    std::string version;
    for (auto &[k, v] : tags)
        if (k == "kernel_version") version = v;
    if (version != Kernel::kVersion) {
        k_.printk(path + ": kernel-module version mismatch\n\t" + path +
                  " was compiled for kernel version " + (version.empty() ? "(none)" : version) +
                  "\n\twhile this kernel is version " + Kernel::kVersion + ".\n");
        return -EINVAL;
    }
    if (image_factory_) {
        std::unique_ptr<ModuleImage> image = image_factory_();
        if (const int r = image->link(path); r != 0) return r;
        image_ = std::move(image);
        path_ = path;
        tags_ = std::move(tags);
        self_ = image_->self();
        ++loads_;
        return run_init();
    }
    keep_the_top_pages_free();
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        k_.error(std::string("cannot open module object: ") + dlerror());
        return -kENOEXEC;
    }
    auto init = reinterpret_cast<int (*)()>(dlsym(h, "init_module"));
    auto cleanup = reinterpret_cast<void (*)()>(dlsym(h, "cleanup_module"));
    auto self = static_cast<module *>(dlsym(h, "__this_module"));
    if (init == nullptr || cleanup == nullptr || self == nullptr) {
        k_.error("module object lacks init_module, cleanup_module or __this_module");
        dlclose(h);
        return -kENOEXEC;
    }
    handle_ = h;
    path_ = path;
    tags_ = std::move(tags);
    init_ = init;
    cleanup_ = cleanup;
    self_ = self;
    ++loads_;
    link_map *lm = nullptr;
    dlinfo(h, RTLD_DI_LINKMAP, &lm);
    struct Find {
        std::uintptr_t base;
        std::vector<std::pair<std::uintptr_t, std::uintptr_t>> *out;
    } find{lm ? lm->l_addr : 0, &ranges_};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *f = static_cast<Find *>(data);
            if (info->dlpi_addr != f->base) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_LOAD) {
                    const std::uintptr_t lo = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
                    f->out->emplace_back(lo, lo + info->dlpi_phdr[i].p_memsz);
                }
            return 1;
        },
        &find);
    return run_init();
}

int ModuleLoader::run_init() {
    initializing_ = true;
    const int r = image_ ? image_->init_module() : init_();
    initializing_ = false;
    if (r != 0) {
        // A module whose load failed is removed with its code. (2.4 drops
        // the use count to 0 here, so a file opened during init_module
        // holds nothing: its next call reaches freed code.)
        last_leaks_ = leaks();
        for (auto &l : last_leaks_) k_.error("left behind by a failed load: " + l);
        reclaim();
        close_object("file left open on a module that failed to load");
    } else {
        last_leaks_.clear();
    }
    return r;
}

int ModuleLoader::unload() {
    if (!loaded()) return -kENOENT;
    // A second unload while one runs, or one during init_module, would run
    // code the first has not finished with.
    if (use_count_ > 0 || initializing_ || deleted_) return -EBUSY;
    deleted_ = true;
    if (image_)
        image_->cleanup_module();
    else
        cleanup_();
    last_leaks_ = leaks();
    for (auto &l : last_leaks_) k_.error("left behind by unload: " + l);
    reclaim();
    close_object("file left open on an unloaded module");
    return 0;
}

std::vector<std::string> ModuleLoader::leaks() const {
    std::vector<std::string> out;
    for (unsigned irq = 0; irq < 64; ++irq) {
        const IrqLine &l = k_.irq_line(irq);
        if (l.requested && contains(reinterpret_cast<const void *>(l.handler)))
            out.push_back("interrupt handler on IRQ " + std::to_string(irq) + " (\"" + l.name +
                          "\")");
    }
    for (auto &[major, d] : k_.vfs().chrdevs())
        if (contains(d.fops))
            out.push_back("character device " + std::to_string(major) + " \"" + d.name + "\"");
    for (const DevNode *n : k_.vfs().nodes())
        if (contains(n->fops)) out.push_back("device node \"" + n->name + "\"");
    for (const void *t : k_.scheduled_tasklets())
        if (contains(t)) out.push_back("scheduled tasklet");
    for (auto &t : k_.tasks())
        if (t->kind == TaskKind::KernelThread && !t->exited &&
            contains(reinterpret_cast<const void *>(t->thread_fn)))
            out.push_back(std::string("kernel thread \"") + t->ts.comm + "\" (pid " +
                          std::to_string(t->ts.pid) + ")");
    for (const wait_queue_head_t *q : k_.known_queues())
        if (contains(q) && k_.queue_has_entries(q))
            out.push_back("wait entry on a queue of the module");
    if (image_) image_->add_leaks(out);
    return out;
}

void ModuleLoader::reclaim() {
    for (unsigned irq = 0; irq < 64; ++irq) {
        const IrqLine &l = k_.irq_line(irq);
        if (l.requested && contains(reinterpret_cast<const void *>(l.handler)))
            k_.free_irq(irq, l.dev_id);
    }
    std::vector<std::pair<unsigned, std::string>> devs;
    for (auto &[major, d] : k_.vfs().chrdevs())
        if (contains(d.fops)) devs.emplace_back(major, d.name);
    for (auto &[major, name] : devs) k_.vfs().unregister_chrdev(major, name.c_str());
    std::vector<const DevNode *> nodes;
    for (const DevNode *n : k_.vfs().nodes())
        if (contains(n->fops)) nodes.push_back(n);
    for (const DevNode *n : nodes) k_.vfs().unregister_node(const_cast<DevNode *>(n));
    for (const void *t : k_.scheduled_tasklets())
        if (contains(t)) k_.tasklet_drop(t);
    for (auto &t : k_.tasks())
        if (t->kind == TaskKind::KernelThread && !t->exited &&
            contains(reinterpret_cast<const void *>(t->thread_fn)))
            k_.kill_task(*t);
    k_.forget_queues_in([this](const void *p) { return contains(p); });
}

}  // namespace sim
