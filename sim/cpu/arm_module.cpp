#include "cpu/arm_module.h"

#include <sstream>

#include "cpu/gdb_server.h"
#include "cpu/line_coverage.h"
#include "kernel/kernel.h"

namespace sim {

extern const char kTerminalKernelSymbols[];  // the build's table (kernel_symbols.cpp)
static_assert(ArmCpu::kModules == kArmVmallocStart);
static_assert(ArmCpu::kModules - (ArmCpu::kStubs + ArmCpu::kStubsSize) > (32u << 20) &&
                  ArmCpu::kModules - ArmCpu::kData > (32u << 20),
              "the kernel's exports must lie out of a module's branch reach");

namespace {
constexpr int kENOEXEC = 8;
constexpr int kENOENT = 2;

// The terminal kernel's exported names by their plain names (printk ->
// printk_R..., a NOVERS export -> itself), and its Using_Versions.
struct KernelNames {
    std::map<std::string, std::string, std::less<>> by_plain;
    int using_versions = 0;
};

const KernelNames &kernel_names() {
    static const KernelNames names = [] {
        std::istringstream text(kTerminalKernelSymbols);
        const KernelSymbolTable table = parse_kernel_symbols(text);
        KernelNames n;
        for (auto &[name, address] : table) n.by_plain.emplace(without_version(name), name);
        n.using_versions = kernel_uses_versions(table);
        return n;
    }();
    return names;
}
}  // namespace

KernelSymbolTable arm_kernel_symbols(const ArmCpu &cpu) {
    const KernelNames &names = kernel_names();
    KernelSymbolTable table;
    for (auto &[name, address] : cpu.exports()) {
        const auto it = names.by_plain.find(name);
        table.emplace(it == names.by_plain.end() ? name : it->second, address);
    }
    if (names.using_versions != 0)
        table.emplace("Using_Versions", static_cast<std::uint32_t>(names.using_versions));
    return table;
}

InsmodResult link_arm_module(ArmCpu &cpu, const std::vector<std::uint8_t> &object,
                             InsmodOptions options, std::uint8_t **host) {
    if (options.kernel_version.empty()) options.kernel_version = Kernel::kVersion;
    options.data_apart_from_code = true;
    InsmodResult r = insmod_link(object, arm_kernel_symbols(cpu), options);
    if (r.module) {
        const LinkedModule &m = *r.module;
        const auto pages = static_cast<std::uint32_t>((m.image.size() + 0xFFF) & ~std::size_t{0xFFF});
        std::uint8_t *mem = cpu.map_shared_ram(m.base, pages);
        cpu.write_memory(m.base, m.image.data(), m.image.size());
        if (host != nullptr) *host = mem;
    }
    return r;
}

ArmModuleImage::ArmModuleImage(Kernel &kernel, ArmCpuOptions options)
    : cpu_(kernel, options) {
    cpu_.map_soc_registers();
}

int ArmModuleImage::link(const std::string &path) {
    Kernel &k = cpu_.kernel();
    const auto bytes = read_file_bytes(path);
    if (!bytes) {
        k.printk("insmod: " + path + ": No such file or directory\n");
        return -kENOENT;
    }
    InsmodOptions options;
    options.filename = path;
    InsmodResult r = link_arm_module(cpu_, *bytes, options, &host_image_);
    for (const std::string &w : r.warnings) k.printk(w + "\n");
    if (!r.module) {
        // insmod's own messages; the kernel never sees the object.
        for (const std::string &e : r.errors) k.printk(e + "\n");
        return -kENOEXEC;
    }
    linked_ = std::move(*r.module);
    path_ = path;
    self_.size_of_struct = KernelModuleStruct::kSize;
    exports_.set_module(linked_.this_module, &self_);
    return 0;
}

int ArmModuleImage::init_module() {
    if (GdbServer *gdb = GdbServer::process_server(); gdb != nullptr) gdb->module_loaded(*this, path_);
    return static_cast<std::int32_t>(cpu_.call(linked_.init_module));
}

void ArmModuleImage::cleanup_module() { cpu_.call(linked_.cleanup_module); }

bool ArmModuleImage::contains(const void *p) const {
    const auto *b = static_cast<const std::uint8_t *>(p);
    return exports_.owns(p) ||
           (host_image_ != nullptr && b >= host_image_ && b < host_image_ + linked_.image.size());
}

void ArmModuleImage::add_leaks(std::vector<std::string> &out) const {
    for (std::uint32_t q : exports_.queues_with_entries())
        if (q - linked_.base < linked_.image.size())
            out.push_back("wait entry on a queue of the module");
}

bool ArmModuleImage::call_function(const char *name, long &result) {
    const std::uint32_t fn = address_of(name);
    if (fn == 0) return false;
    result = static_cast<std::int32_t>(cpu_.call(fn));
    return true;
}

std::uint32_t ArmModuleImage::address_of(const std::string &name) const {
    const auto it = linked_.globals.find(name);
    return it == linked_.globals.end() ? 0 : it->second;
}

void *ArmModuleImage::symbol(const char *name) const {
    const std::uint32_t a = address_of(name);
    if (a == 0 || host_image_ == nullptr) return nullptr;
    return host_image_ + (a - linked_.base);
}

std::function<std::unique_ptr<ModuleImage>()> arm_module_images(
    Kernel &kernel, ArmCpuOptions options, std::function<void(ArmModuleImage &)> made) {
    return [&kernel, options, made = std::move(made)]() -> std::unique_ptr<ModuleImage> {
        auto image = std::make_unique<ArmModuleImage>(kernel, options);
        if (made) made(*image);
        return image;
    };
}

}  // namespace sim

// The Terminal opens this library at run time and installs the images with this.
extern "C" void tz2_install_arm_cpu(sim::ModuleLoader &loader, sim::Kernel &kernel) {
    // With --coverage every image's executed instructions are kept.
    std::function<void(sim::ArmModuleImage &)> made;
    if (sim::LineCoverage *c = sim::LineCoverage::process_collector(); c != nullptr)
        made = [c](sim::ArmModuleImage &image) { c->watch(image); };
    loader.set_image_factory(sim::arm_module_images(kernel, {}, std::move(made)));
    // Each live task has a task union in the emulated kernel's RAM.
    kernel.task_limit = sim::ArmCpu::kKernelRamSize / sim::ArmCpu::kTaskUnion;
    // With a debugger asked for, gdb attaches before simulated time starts.
    if (sim::GdbServer *gdb = sim::GdbServer::process_server(); gdb != nullptr) gdb->start(kernel);
}
