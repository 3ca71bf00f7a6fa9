#include "cpu/arm_module.h"

#include "kernel/kernel.h"

namespace sim {

namespace {
constexpr int kENOEXEC = 8;
constexpr int kENOENT = 2;
}  // namespace

InsmodResult link_arm_module(ArmCpu &cpu, const std::vector<std::uint8_t> &object,
                             InsmodOptions options, std::uint8_t **host) {
    if (options.kernel_version.empty()) options.kernel_version = Kernel::kVersion;
    options.data_apart_from_code = true;
    InsmodResult r = insmod_link(object, cpu.exports(), options);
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
    InsmodResult r = link_arm_module(cpu_, *bytes, {}, &host_image_);
    if (!r.module) {
        // insmod's own messages; the kernel never sees the object.
        for (const std::string &e : r.errors) k.printk(e + "\n");
        return -kENOEXEC;
    }
    linked_ = std::move(*r.module);
    self_.size_of_struct = KernelModuleStruct::kSize;
    exports_.set_module(linked_.this_module, &self_);
    return 0;
}

int ArmModuleImage::init_module() {
    return static_cast<std::int32_t>(cpu_.call(linked_.init_module));
}

void ArmModuleImage::cleanup_module() { cpu_.call(linked_.cleanup_module); }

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
    loader.set_image_factory(sim::arm_module_images(kernel));
    // Each live task has a task union in the emulated kernel's RAM.
    kernel.task_limit = sim::ArmCpu::kKernelRamSize / sim::ArmCpu::kTaskUnion;
}
