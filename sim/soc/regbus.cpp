#include "regbus.h"

#include <algorithm>
#include <cstdio>

namespace sim {

RegisterBlock::RegisterBlock(const char *name, std::vector<Def> defs)
    : name_(name), defs_(std::move(defs)) {
    std::uint32_t top = 0;
    for (const Def &d : defs_) top = std::max(top, d.offset);
    // One entry per word up to the highest offset: a last register at 0x1C gives 0x1C / 4 + 1 = 8
    // entries, and gaps keep -1, which read and write refuse.
    index_.assign(top / 4 + 1, -1);
    for (std::size_t i = 0; i < defs_.size(); ++i)
        index_[defs_[i].offset / 4] = static_cast<int>(i);
    reset_registers();
}

void RegisterBlock::reset_registers() {
    // In place: the values never move (see stored_word).
    values_.resize(defs_.size());
    // Plain assignment, with no on_write: a model with derived state must bring it up to date
    // itself.
    for (std::size_t i = 0; i < defs_.size(); ++i) values_[i] = defs_[i].reset;
}

const char *RegisterBlock::register_name(std::uint32_t offset) const {
    const int i = index_of(offset);
    return i < 0 ? "?" : defs_[static_cast<std::size_t>(i)].name;
}

bool RegisterBlock::read(std::uint32_t offset, std::uint32_t &value) {
    const int i = index_of(offset);
    if (i < 0) return false;
    value = on_read(offset, values_[static_cast<std::size_t>(i)]);
    return true;
}

bool RegisterBlock::write(std::uint32_t offset, std::uint32_t value) {
    const int i = index_of(offset);
    if (i < 0) return false;
    write_at(i, offset, value);
    return true;
}

void RegisterBus::map(std::uint32_t base, std::uint32_t size, MmioDevice &device) {
    const auto index = static_cast<std::uint16_t>(maps_.size());
    std::vector<const std::uint32_t *> direct((static_cast<std::uint64_t>(size) + 3) / 4);
    for (std::uint32_t i = 0; i < direct.size(); ++i) direct[i] = device.read_word(4 * i);
    maps_.push_back({base, size, &device, std::move(direct), device.register_block()});
    if (size == 0) return;
    const std::uint64_t last = static_cast<std::uint64_t>(base) + size - 1;
    for (std::uint64_t page = base >> 24; page <= std::min<std::uint64_t>(last >> 24, 255); ++page)
        first_in_page_[page] = std::min(first_in_page_[page], index);
    // Mapping again moves the vector: the single-mapping shortcuts are rebuilt.
    pages_.fill(Page{});
    std::array<int, 256> in_page{};
    for (const Mapping &m : maps_) {
        if (m.size == 0) continue;
        const std::uint64_t end = static_cast<std::uint64_t>(m.base) + m.size - 1;
        for (std::uint64_t page = m.base >> 24; page <= std::min<std::uint64_t>(end >> 24, 255);
             ++page)
            ++in_page[page];
    }
    for (Mapping &m : maps_) {
        const std::uint64_t page = m.base >> 24;
        // Only a mapping wholly inside its page stands for it alone.
        if (m.size != 0 && in_page[page] == 1 &&
            ((static_cast<std::uint64_t>(m.base) + m.size - 1) >> 24) == page)
            pages_[page] = Page{.base = m.base,
                                .size = m.size,
                                .direct = m.direct.data(),
                                .mapping = &m,
                                .block = m.block,
                                .write_index = m.block != nullptr ? m.block->register_indices().data()
                                                                  : nullptr};
    }
    update_direct_reads();
}

void RegisterBus::fail(const std::string &what) { diagnostics_.error("bus", what); }

void RegisterBus::read_failed(std::uint32_t addr) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "read of unmapped register 0x%08X", addr);
    fail(buf);
}

void RegisterBus::write_failed(std::uint32_t addr, std::uint32_t value) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "write of 0x%08X to unmapped register 0x%08X", value, addr);
    fail(buf);
}

std::uint32_t RegisterBus::read_modelled(std::uint32_t addr) {
    std::uint32_t value = 0;
    Mapping *m = find(addr);
    if (m == nullptr || !m->device->read(addr - m->base, value)) {
        read_failed(addr);
        value = 0;
    }
    return value;
}

std::uint32_t RegisterBus::read_slow(std::uint32_t addr) {
    const Page &p = pages_[addr >> 24];
    const std::uint32_t off = addr - p.base;
    // While recording, the direct words still serve the value; only the inline path is shut, so
    // that the access reaches note().
    const std::uint32_t value =
        p.direct != nullptr && off < p.size && (off & 3) == 0 && p.direct[off / 4] != nullptr
            ? *p.direct[off / 4]
            : read_modelled(addr);
    if (recording_) note(addr, value, false);
    return value;
}

void RegisterBus::write_slow(std::uint32_t addr, std::uint32_t value) {
    // Noted before the device acts, so a write precedes in the record any bus accesses its side
    // effects make, and a refused write is recorded too.
    if (recording_) note(addr, value, true);
    Mapping *m = find(addr);
    if (m == nullptr || !m->device->write(addr - m->base, value)) write_failed(addr, value);
}

void RegisterBus::note(std::uint32_t addr, std::uint32_t value, bool write) {
    record_.push_back({clock_.now(), addr, value, write});
}

}  // namespace sim
