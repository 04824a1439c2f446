// Sparse memory: 4 KB pages of octabytes kept in host order, found through
// a small direct-mapped cache before the hash map. A load from a page never
// stored into reads zero and creates nothing, so memory grows only with
// what the program writes.
#include <algorithm>
#include <cstring>

#include "sim/run.h"
#include "sim/sim.h"

namespace sim {

namespace {

inline unsigned cache_slot(u64 key) {
  return static_cast<unsigned>(key) & (PAGE_CACHE - 1);
}

// The page holding `a`, or null when it was never stored into.
inline const Page* find_page(Sim& s, u64 a) {
  u64 key = a >> PAGE_SHIFT;
  Memory& m = s.mem;
  unsigned slot = cache_slot(key);
  if (m.cache_page[slot] && m.cache_key[slot] == key) return m.cache_page[slot];
  auto it = m.pages.find(key);
  if (it == m.pages.end()) return nullptr;
  m.cache_key[slot] = key;
  m.cache_page[slot] = it->second.get();
  return it->second.get();
}

// The page holding `a`, made if needed; a scratch page when the memory
// limit forbids a new one (the run is then stopped by the caller).
Page* page_for_store(Sim& s, u64 a) {
  u64 key = a >> PAGE_SHIFT;
  Memory& m = s.mem;
  unsigned slot = cache_slot(key);
  if (m.cache_page[slot] && m.cache_key[slot] == key) return m.cache_page[slot];
  auto it = m.pages.find(key);
  Page* p;
  if (it != m.pages.end()) {
    p = it->second.get();
  } else {
    if (m.pages.size() >= m.limit_pages) {
      m.over_limit = true;
      s.check_at = 0;  // the loop stops before the next instruction
      if (!m.scratch) m.scratch = std::make_unique<Page>();
      return m.scratch.get();
    }
    auto fresh = std::make_unique<Page>();
    p = fresh.get();
    m.pages.emplace(key, std::move(fresh));
  }
  m.cache_key[slot] = key;
  m.cache_page[slot] = p;
  return p;
}

inline unsigned index_of(u64 a) {
  return static_cast<unsigned>((a & (PAGE_BYTES - 1)) >> 3);
}

}  // namespace

u64 mem_load8(Sim& s, u64 a) {
  const Page* p = find_page(s, a);
  return p ? p->octa[index_of(a)] : 0;
}

u32 mem_load4(Sim& s, u64 a) {
  u64 o = mem_load8(s, a);
  return static_cast<u32>((a & 4) ? o : o >> 32);
}

unsigned mem_load2(Sim& s, u64 a) {
  u64 o = mem_load8(s, a);
  return static_cast<unsigned>(o >> (48 - 8 * (a & 6))) & 0xffff;
}

unsigned mem_load1(Sim& s, u64 a) {
  u64 o = mem_load8(s, a);
  return static_cast<unsigned>(o >> (56 - 8 * (a & 7))) & 0xff;
}

void mem_store8(Sim& s, u64 a, u64 v) {
  page_for_store(s, a)->octa[index_of(a)] = v;
}

// The narrower stores merge into their octabyte.
static void store_bits(Sim& s, u64 a, int shift, u64 mask, u64 v) {
  u64& o = page_for_store(s, a)->octa[index_of(a)];
  o = (o & ~(mask << shift)) | ((v & mask) << shift);
}

void mem_store4(Sim& s, u64 a, u32 v) {
  store_bits(s, a, (a & 4) ? 0 : 32, 0xffffffff, v);
}

void mem_store2(Sim& s, u64 a, unsigned v) {
  store_bits(s, a, static_cast<int>(48 - 8 * (a & 6)), 0xffff, v);
}

void mem_store1(Sim& s, u64 a, unsigned v) {
  store_bits(s, a, static_cast<int>(56 - 8 * (a & 7)), 0xff, v);
}

const u64* sim_code_page(Sim& s, u64 address) {
  const Page* p = find_page(s, address);
  return p ? p->octa : nullptr;
}

ProfilePage* profile_page(Sim& s, u64 address) {
  auto& slot = s.profile_pages[address >> PAGE_SHIFT];
  if (!slot) slot = std::make_unique<ProfilePage>();
  return slot.get();
}

// Blocks of bytes for the system calls: one page lookup per page, not per
// byte; an untouched page reads as zeros and makes nothing.
void mem_read_bytes(Sim& s, u64 a, unsigned char* out, std::size_t n) {
  while (n) {
    std::size_t off = static_cast<std::size_t>(a & (PAGE_BYTES - 1));
    std::size_t len = std::min<std::size_t>(n, PAGE_BYTES - off);
    if (const Page* p = find_page(s, a)) {
      for (std::size_t i = 0; i < len; i++, off++)
        out[i] = static_cast<unsigned char>(p->octa[off >> 3] >> (56 - 8 * (off & 7)));
    } else {
      std::memset(out, 0, len);
    }
    a += len, out += len, n -= len;
  }
}

void mem_write_bytes(Sim& s, u64 a, const unsigned char* in, std::size_t n) {
  while (n) {
    std::size_t off = static_cast<std::size_t>(a & (PAGE_BYTES - 1));
    std::size_t len = std::min<std::size_t>(n, PAGE_BYTES - off);
    Page* p = page_for_store(s, a);
    for (std::size_t i = 0; i < len; i++, off++) {
      int shift = static_cast<int>(56 - 8 * (off & 7));
      u64& o = p->octa[off >> 3];
      o = (o & ~(u64{0xff} << shift)) | (u64{in[i]} << shift);
    }
    a += len, in += len, n -= len;
  }
}

u64 mem_bytes_touched(const Sim& s) {
  return static_cast<u64>(s.mem.pages.size()) * PAGE_BYTES;
}

}  // namespace sim
