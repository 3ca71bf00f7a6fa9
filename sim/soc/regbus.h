// The register bus: 32-bit accesses at the kernel's mapped addresses,
// dispatched to the peripheral models.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "time/event_queue.h"

namespace sim {

class RegisterBlock;

// A peripheral's bus side.
class MmioDevice {
  public:
    virtual ~MmioDevice() = default;
    virtual const char *name() const = 0;
    // Both return false when no register is modelled at that offset.
    virtual bool read(std::uint32_t offset, std::uint32_t &value) = 0;
    virtual bool write(std::uint32_t offset, std::uint32_t value) = 0;
    // Where a read at `offset` can be taken straight from memory: a word that
    // always holds what a read returns, for a read with no side effect; null
    // otherwise. Asked once, when the device is mapped.
    virtual const std::uint32_t *read_word(std::uint32_t offset) const {
        (void)offset;
        return nullptr;
    }
    // A device whose writes are its register table's (a RegisterBlock), for
    // the bus to write without looking the register up; null otherwise.
    virtual RegisterBlock *register_block() { return nullptr; }
};

// A block of registers described as a table (offset, name, reset value and
// which bits a write changes, and how); the block applies a write to the
// stored value by the table, and models add only side effects in on_read
// and on_write.
class RegisterBlock : public MmioDevice {
  public:
    struct Def {
        std::uint32_t offset;
        const char *name;
        std::uint32_t reset;
        std::uint32_t writable;           // bits that take the written value
        std::uint32_t clear_on_one = 0;   // bits a written 1 clears (a 0 leaves them)
        std::uint32_t clear_on_zero = 0;  // bits a written 0 clears (a 1 leaves them)
        // The stored value after `written` was written over `value`.
        constexpr std::uint32_t apply(std::uint32_t value, std::uint32_t written) const {
            value = (value & ~writable) | (written & writable);
            value &= ~(written & clear_on_one);
            return value & (written | ~clear_on_zero);
        }
    };
    static constexpr std::uint32_t kAll = 0xFFFFFFFFu;
    // The common rows.
    static constexpr Def read_only(std::uint32_t offset, const char *name, std::uint32_t reset) {
        return {offset, name, reset, 0};
    }
    static constexpr Def read_write(std::uint32_t offset, const char *name, std::uint32_t reset,
                                    std::uint32_t writable = kAll) {
        return {offset, name, reset, writable};
    }
    static constexpr Def write_one_to_clear(std::uint32_t offset, const char *name,
                                            std::uint32_t reset) {
        return {offset, name, reset, 0, kAll};
    }

    RegisterBlock(const char *name, std::vector<Def> defs);
    const char *name() const override { return name_; }
    bool read(std::uint32_t offset, std::uint32_t &value) override;
    bool write(std::uint32_t offset, std::uint32_t value) override;
    RegisterBlock *register_block() final { return this; }
    // The write of a register the bus found (index: register_index(offset)).
    void write_at(int index, std::uint32_t offset, std::uint32_t value) {
        std::uint32_t &v = values_[static_cast<std::size_t>(index)];
        const std::uint32_t before = v;
        v = defs_[static_cast<std::size_t>(index)].apply(v, value);
        on_write(offset, before, value);
    }
    // Each word's register index (by offset / 4, -1 where none), for the bus.
    const std::vector<int> &register_indices() const { return index_; }
    const std::uint32_t *read_word(std::uint32_t offset) const override {
        const int i = index_of(offset);
        return i < 0 || computed_read(offset) ? nullptr : stored_word(i);
    }
    void reset_registers();
    // The stored value, as the model keeps it (no side effects).
    std::uint32_t stored(std::uint32_t offset) const {
        const int i = index_of(offset);
        return i < 0 ? 0 : values_[static_cast<std::size_t>(i)];
    }
    const char *register_name(std::uint32_t offset) const;
    // The table row at `offset`, or null.
    const Def *def(std::uint32_t offset) const {
        const int i = index_of(offset);
        return i < 0 ? nullptr : &defs_[static_cast<std::size_t>(i)];
    }

  protected:
    // For models that look a register up once and keep its index.
    int register_index(std::uint32_t offset) const { return index_of(offset); }
    std::uint32_t stored_at(int index) const { return values_[static_cast<std::size_t>(index)]; }
    std::uint32_t &reg_at(int index) { return values_[static_cast<std::size_t>(index)]; }
    // Where a register's value lives: fixed for the block's lifetime.
    const std::uint32_t *stored_word(int index) const {
        return &values_[static_cast<std::size_t>(index)];
    }
    std::uint32_t &reg(std::uint32_t offset) {
        return values_.at(static_cast<std::size_t>(index_of(offset)));
    }
    // Registers whose reads on_read computes (or that a read changes): a
    // model overriding on_read says which, so that the bus never takes them
    // from the stored value.
    virtual bool computed_read(std::uint32_t offset) const {
        (void)offset;
        return false;
    }
    // What a read returns; `value` is the stored value.
    virtual std::uint32_t on_read(std::uint32_t offset, std::uint32_t value) {
        (void)offset;
        return value;
    }
    // Called after a write changed the stored value from `before` by the
    // table; `written` is what the bus wrote.
    virtual void on_write(std::uint32_t offset, std::uint32_t before, std::uint32_t written) {
        (void)offset;
        (void)before;
        (void)written;
    }

  private:
    // Inline: the models look their own registers up on every access.
    int index_of(std::uint32_t offset) const {
        if ((offset & 3) != 0 || offset / 4 >= index_.size()) return -1;
        return index_[offset / 4];
    }
    const char *name_;
    std::vector<Def> defs_;
    std::vector<std::uint32_t> values_;
    std::vector<int> index_;  // by offset / 4
};

struct BusAccess {
    Time time;
    std::uint32_t addr;
    std::uint32_t value;
    bool write;
};

class RegisterBus {
  public:
    // An access that hits no modelled register is reported to `diagnostics`
    // ("bus"): it fails the test that made it.
    RegisterBus(const EventQueue &clock, Diagnostics &diagnostics)
        : clock_(clock), diagnostics_(diagnostics) {}
    void map(std::uint32_t base, std::uint32_t size, MmioDevice &device);
    // Inline: every register access of the module comes through here.
    std::uint32_t read(std::uint32_t addr) {
        // A plain register of a page's one mapping: one compare finds the
        // word (a misaligned offset rotates to above any count of words; a
        // page with nothing direct, or while recording, has none), no call
        // (and nothing kept across one: the rest is a tail call).
        const Page &p = pages_[addr >> 24];
        const std::uint32_t word = std::rotr(addr - p.base, 2);
        if (word < p.words) [[likely]]
            if (const std::uint32_t *v = p.direct[word]; v != nullptr) [[likely]]
                return *v;
        return read_slow(addr);
    }
    void write(std::uint32_t addr, std::uint32_t value) {
        // A register of a page's one mapping, a register table: found as a
        // read is, then written by its index (nothing recorded: a page has
        // no such words while recording).
        const Page &p = pages_[addr >> 24];
        const std::uint32_t word = std::rotr(addr - p.base, 2);
        if (word < p.write_words) [[likely]]
            if (const int i = p.write_index[word]; i >= 0) [[likely]]
                return p.block->write_at(i, word * 4, value);
        write_slow(addr, value);
    }

    // The access record, for tests that check register sequences.
    void set_recording(bool on) {
        recording_ = on;
        update_direct_reads();
    }
    const std::vector<BusAccess> &record() const { return record_; }
    void clear_record() { record_.clear(); }

  private:
    struct Mapping {
        std::uint32_t base;
        std::uint32_t size;
        MmioDevice *device;
        std::vector<const std::uint32_t *> direct;  // by offset / 4: the device's read_word
        RegisterBlock *block;                       // the device as a register table, or null
    };
    // A 16 MiB page that holds one mapping, wholly. A cache line long, so
    // that an access finds its page by a shift.
    struct alignas(64) Page {
        std::uint32_t base = 0;
        std::uint32_t size = 0;
        std::uint32_t words = 0;        // words read through `direct`: none while recording
        std::uint32_t write_words = 0;  // words written through write_index: none while recording
        const std::uint32_t *const *direct = nullptr;  // the mapping's, by offset / 4
        Mapping *mapping = nullptr;
        RegisterBlock *block = nullptr;    // the mapping's register table, or null
        const int *write_index = nullptr;  // its register indices, by offset / 4
    };
    // Sets each page's direct words: every access goes the slow way (and is
    // noted) while recording.
    void update_direct_reads() {
        for (Page &p : pages_) {
            p.words = recording_ || p.direct == nullptr ? 0 : (p.size + 3) / 4;
            p.write_words = 0;
            if (!recording_ && p.block != nullptr)
                p.write_words = std::min<std::uint32_t>(
                    (p.size + 3) / 4, static_cast<std::uint32_t>(p.block->register_indices().size()));
        }
    }
    // Any write but a plain one of a register table, unrecorded.
    [[gnu::noinline]] void write_slow(std::uint32_t addr, std::uint32_t value);
    Mapping *find(std::uint32_t addr) {
        // Most pages hold one mapping, found at once; otherwise the first
        // mapping (in map order) that can hold an address of the page.
        if (Mapping *m = pages_[addr >> 24].mapping; m != nullptr)
            return addr - m->base < m->size ? m : nullptr;
        for (std::size_t i = first_in_page_[addr >> 24]; i < maps_.size(); ++i)
            if (addr >= maps_[i].base && addr - maps_[i].base < maps_[i].size) return &maps_[i];
        return nullptr;
    }
    void fail(const std::string &what);
    // Kept out of line, so that the accesses that hit carry no error path.
    [[gnu::noinline, gnu::cold]] void read_failed(std::uint32_t addr);
    [[gnu::noinline, gnu::cold]] void write_failed(std::uint32_t addr, std::uint32_t value);
    [[gnu::noinline]] void note(std::uint32_t addr, std::uint32_t value, bool write);
    // A read the model itself answers (or that fails).
    [[gnu::noinline]] std::uint32_t read_modelled(std::uint32_t addr);
    // Any read but a plain one unrecorded.
    [[gnu::noinline]] std::uint32_t read_slow(std::uint32_t addr);

    const EventQueue &clock_;
    std::vector<Mapping> maps_;
    std::array<Page, 256> pages_{};
    std::array<std::uint16_t, 256> first_in_page_ = filled_pages();
    static constexpr std::array<std::uint16_t, 256> filled_pages() {
        std::array<std::uint16_t, 256> a{};
        for (auto &v : a) v = 0xFFFF;
        return a;
    }
    Diagnostics &diagnostics_;
    bool recording_ = false;
    std::vector<BusAccess> record_;
};

}  // namespace sim
