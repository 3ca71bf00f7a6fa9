// The module loader: opens the module object at each load and closes it at
// unload, so each load starts from the module's initial data; keeps the use
// count (an open file of the module's device holds it); and checks at unload
// (and after a failed load) that nothing of the module survives it.
//
// The module's state is 2.4's: while init_module runs its files can be
// opened; once unload has begun it is marked deleted and every open of its
// files is refused; no file is ever left on an object that has gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "module_tags.h"
#include "platform/kernel.h"

namespace sim {

class Kernel;


// A module's code as another engine runs it (the emulated CPU executing the
// terminal's object): the loader then links and calls it through this
// instead of opening a host object. Its resources are host-side proxies
// (interrupt handlers, tasklets, file operations, threads) that contains()
// recognises, so the leak check and reclaim at unload work unchanged.
class ModuleImage {
  public:
    virtual ~ModuleImage() = default;
    // Links the object at `path`; 0, or a negative errno with the reason reported.
    virtual int link(const std::string &path) = 0;
    virtual int init_module() = 0;
    virtual void cleanup_module() = 0;
    // The kernel's struct module for it (file_operations' owner).
    virtual module *self() = 0;
    virtual bool contains(const void *p) const = 0;
    // Where the host sees a data symbol of the module, or null.
    virtual void *symbol(const char *) const { return nullptr; }
    // What of the module the kernel model does not see is still installed
    // (the unload's leak check adds it to its own findings).
    virtual void add_leaks(std::vector<std::string> &) const {}
    // Runs the module's function `name` (no arguments) in the current
    // context; false when the module has no such function.
    virtual bool call_function(const char *, long &) { return false; }
};

class ModuleLoader {
  public:
    explicit ModuleLoader(Kernel &k) : k_(k) {}
    ~ModuleLoader();

    // Both run in the calling process context (the loader task).
    int load(const std::string &path);
    int unload();

    bool loaded() const { return handle_ != nullptr || image_ != nullptr; }
    // init_module is running.
    bool initializing() const { return initializing_; }
    // Unload has begun (2.4's MOD_DELETED): cleanup_module runs or has run.
    bool deleted() const { return deleted_; }
    const std::string &path() const { return path_; }
    const ModuleTags &tags() const { return tags_; }
    void *symbol(const char *name) const;
    int use_count() const { return use_count_; }
    bool contains(const void *p) const;
    std::uint64_t loads() const { return loads_; }

    // Where set, every load makes its image with this instead of opening a
    // host object; the image goes at unload.
    void set_image_factory(std::function<std::unique_ptr<ModuleImage>()> factory) {
        image_factory_ = std::move(factory);
    }
    ModuleImage *image() const { return image_.get(); }

    // Use counts, the 2.4 way: fops->owner names the module.
    bool try_get(module *m);
    void put(module *m);

    // What of the module is still installed (empty when nothing leaked).
    std::vector<std::string> leaks() const;
    // Leaks found at the last unload or failed load.
    const std::vector<std::string> &last_leaks() const { return last_leaks_; }

  private:
    int run_init();  // init_module, and the cleanup after it failed
    void reclaim();  // takes leaked resources away from the module before its code goes
    // The module's code goes: files still open on it are cut off from it
    // first, each a model error named by `why`.
    void close_object(const char *why);

    Kernel &k_;
    void *handle_ = nullptr;
    std::function<std::unique_ptr<ModuleImage>()> image_factory_;
    std::unique_ptr<ModuleImage> image_;
    std::string path_;
    ModuleTags tags_;
    module *self_ = nullptr;
    int (*init_)() = nullptr;
    void (*cleanup_)() = nullptr;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges_;
    int use_count_ = 0;
    bool initializing_ = false;
    bool deleted_ = false;
    std::uint64_t loads_ = 0;
    std::vector<std::string> last_leaks_;
};

}  // namespace sim
