// The symbol trie, symbol records, serial numbers and the predefined names.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "diag/diag.h"
#include "symbols/symbols.h"

// Stores names in a ternary search trie whose cells and records come from two pools of blocks that
// outlive a reset. A lookup measures the name, leaves its end in name_end, tries a hash table of
// short names and otherwise walks the trie, creating the cells that are missing. After trie_reset,
// symbols_make_roots has to run before symbols_enter_predefined, which looks its names up from
// symbol_root. symbols_prepare_locals stands apart from the trie and only fills the cells and
// records of the local symbols.
SymbolEntry sym_markers[3];
TrieCell* symbol_root;
TrieCell* opcode_root;
TrieCell* prefix_cell;
char* name_end;
int serial_counter;
SymbolEntry* free_symbols;
TrieCell fwd_local_cells[10];
TrieCell back_local_cells[10];

// Records for the local-symbol cells. They are not taken from symbol_pool, so rewinding the pools
// does not touch them and trie_reset clears them itself.
static SymbolEntry fwd_local_entries[10];
static SymbolEntry back_local_entries[10];

// A byte can be in more than one class: a blank is white and special (2 + 4 = 6), a zero byte or
// ';' is special only, and ':' is a name character only.
constexpr unsigned char make_char_class(int c) {
  bool symbol = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == ':' || c >= 127;
  bool white = c == ' ' || (c >= '\t' && c <= '\r');
  bool special = white || c == 0 || c == ';' || c == '\'' || c == '"';
  return static_cast<unsigned char>((symbol ? CHAR_SYMBOL : 0) | (white ? CHAR_WHITE : 0) |
                                    (special ? CHAR_OPERAND_SPECIAL : 0));
}

static constexpr std::array<unsigned char, 256> make_char_classes() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; c++) t[static_cast<size_t>(c)] = make_char_class(c);
  return t;
}

// constinit forces the table to be computed at compile time, so it is ready before any start-up
// code runs.
constinit const std::array<unsigned char, 256> char_class = make_char_classes();

constexpr int BLOCK = 1000;

// Blocks stay chained across assemblies: a reset rewinds the chain, and a
// block handed out again is cleared as a fresh one would be.
template <typename T>
struct Block {
  Block* next;
  T items[BLOCK];
};
template <typename T>
struct Pool {
  Block<T>* first;
  // Null before the first take and after a reset; the next take then starts at `first`.
  Block<T>* current;
  // Items handed out from `current`. BLOCK means that no item is left there, so an empty or
  // rewound pool fetches a block at its next take.
  int used = BLOCK;
};

// The next record of the pool, zero-filled; null if memory is short.
template <typename T>
static T* pool_take(Pool<T>& p) {
  // The 1001st take finds used == 1000 and moves to the next block in the chain, which is there if
  // an earlier assembly got that far; otherwise a new one is allocated and linked at the end.
  if (p.used == BLOCK) {
    Block<T>* b = p.current ? p.current->next : p.first;
    if (b) {
      // Only the items are cleared; wiping `next` as well would lose the rest of the chain.
      std::memset(b->items, 0, sizeof b->items);
    } else {
      b = static_cast<Block<T>*>(std::calloc(1, sizeof(Block<T>)));
      // The pool has not been changed yet, so a failed take leaves it consistent.
      if (!b) return nullptr;
      (p.current ? p.current->next : p.first) = b;
    }
    p.current = b;
    p.used = 0;
  }
  return &p.current->items[p.used++];
}

static Pool<TrieCell> cell_pool;
static Pool<SymbolEntry> symbol_pool;

TrieCell* alloc_trie_cell() {
  TrieCell* c = pool_take(cell_pool);
  // new_cell_with writes to the cell without testing it, so it depends on diagnose not returning
  // from this message.
  if (!c) diagnose("!Capacity exceeded: Out of trie memory");
  return c;
}

// `link` is the null pointer where the search stopped, be it a down, lower or higher field;
// storing through it puts the cell in its sorted place.
static TrieCell* new_cell_with(TrieCell** link, unsigned char c) {
  TrieCell* q = alloc_trie_cell();
  q->letter = c;
  *link = q;
  return q;
}

// Kept out of line: the lookup that finds its name in the table stays small.
[[gnu::noinline]] static TrieCell* walk(TrieCell* p, const unsigned char* s,
                                        const unsigned char* end) {
  // Each letter goes one level down, then sideways among the letters at that position. With "rB"
  // present, "rD" finds 'r', meets 'B' below it, goes to its empty higher link and adds 'D' there.
  // An empty name returns the start cell itself.
  for (; s < end; s++) {
    TrieCell** link = &p->down;
    while (*link && (*link)->letter != *s)
      link = *s < (*link)->letter ? &(*link)->lower : &(*link)->higher;
    p = *link ? *link : new_cell_with(link, *s);
  }
  return p;
}

// Names recur, mostly from the same few start cells: a table keyed by the
// start cell and the bytes of a name of up to 8 characters gives the cell
// that the walk would end on. Cells never move and a walk over existing
// cells creates none, so an entry stays right for the whole run; a slot is
// simply overwritten by a later name.
struct LookupSlot {
  // Null in an unused slot, so an empty name, whose key is 0, cannot match one by accident.
  const TrieCell* start;
  std::uint64_t key;  // the name's bytes, zero-padded (names hold no zero)
  TrieCell* cell;
};
constexpr int LOOKUP_BITS = 12;
static LookupSlot lookup_table[1 << LOOKUP_BITS];

// Creates the path if it is new, so the result may have a null entry. The text is only read, and
// must end in a byte that is not a name character, such as zero.
TrieCell* trie_lookup(TrieCell* p, char* text) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  std::uint64_t key = 0;
  const unsigned char* e = s;
  // The first character lands in the lowest byte: "Main" gives 0x6E69614D. Testing shift first
  // keeps it at 56 or less when a byte is added.
  for (int shift = 0; shift < 64 && is_symbol_char(*e); shift += 8, e++)
    key |= static_cast<std::uint64_t>(*e) << shift;
  if (is_symbol_char(*e)) {  // longer than the key
    while (is_symbol_char(*++e)) {
    }
    name_end = reinterpret_cast<char*>(const_cast<unsigned char*>(e));
    return walk(p, s, e);
  }
  name_end = reinterpret_cast<char*>(const_cast<unsigned char*>(e));
  // The top 12 bits of the product choose one of 4096 slots. Different names can share a slot,
  // hence the full comparison of start and key below.
  std::uint64_t h = (key ^ reinterpret_cast<std::uintptr_t>(p)) * 0x9E3779B97F4A7C15u;
  LookupSlot& slot = lookup_table[h >> (64 - LOOKUP_BITS)];
  if (slot.start == p && slot.key == key) return slot.cell;
  TrieCell* cell = walk(p, s, e);
  slot = {p, key, cell};
  return cell;
}

SymbolEntry* alloc_symbol(bool numbered) {
  SymbolEntry* s;
  if (free_symbols) {
    s = free_symbols;
    // In a free record, state is the link to the next one, so it must be read before the record is
    // cleared.
    free_symbols = s->state;
    *s = SymbolEntry{};
  } else {
    s = pool_take(symbol_pool);
    if (!s) diagnose("!Capacity exceeded: Out of symbol memory");
  }
  // Numbers start at 1 after a reset; an unnumbered record keeps 0.
  if (numbered) s->serial_no = ++serial_counter;
  return s;
}

// Overwrites the node's state, so a caller following a fix-up chain must fetch the next node
// first.
void free_fixup_node(SymbolEntry* node) {
  node->state = free_symbols;
  free_symbols = node;
}

void trie_reset() {
  // Rewinds without freeing; blocks are cleared when they are taken again. Cell and record
  // pointers from before the reset must not be used afterwards.
  cell_pool.current = nullptr;
  cell_pool.used = BLOCK;
  symbol_pool.current = nullptr;
  symbol_pool.used = BLOCK;
  symbol_root = opcode_root = prefix_cell = nullptr;
  name_end = nullptr;
  // The cells are handed out again, so an old entry would name another cell.
  std::fill(std::begin(lookup_table), std::end(lookup_table), LookupSlot{});
  serial_counter = 0;
  // The listed nodes lie in blocks that will be handed out again; keeping the list could give out
  // one record twice.
  free_symbols = nullptr;
  for (int d = 0; d < 10; d++) {
    fwd_local_cells[d] = back_local_cells[d] = TrieCell{};
    fwd_local_entries[d] = back_local_entries[d] = SymbolEntry{};
  }
}

void symbols_make_roots() {
  symbol_root = alloc_trie_cell();
  symbol_root->letter = ':';
  prefix_cell = symbol_root;
  opcode_root = alloc_trie_cell();
  opcode_root->letter = '^';
  // '^' is not a name character, so no name leads into the opcode subtree. As the first cell on
  // this level it sends digits, ':' and capitals to lower, '_' and small letters to higher.
  symbol_root->down = opcode_root;
}

struct Predefined {
  const char* name;
  Octa value;
};

// The position is the register's value: rA stands at index 21 and is entered as 21.
const char* const special_register_names[32] = {
    "rB", "rD", "rE", "rH",  "rJ", "rM", "rR",  "rBB", "rC",  "rN", "rO",
    "rS", "rI", "rT", "rTT", "rK", "rQ", "rU",  "rV",  "rG",  "rL", "rA",
    "rF", "rP", "rW", "rX",  "rY", "rZ", "rWW", "rXX", "rYY", "rZZ"};

// Values are written high half first. The array size must match the rows, since a spare row would
// pass a null name to trie_lookup.
static const Predefined predefined_symbols[44] = {{"ROUND_CURRENT", {0, 0}},
                                                  {"ROUND_OFF", {0, 1}},
                                                  {"ROUND_UP", {0, 2}},
                                                  {"ROUND_DOWN", {0, 3}},
                                                  {"ROUND_NEAR", {0, 4}},
                                                  {"Inf", {0x7ff00000, 0}},
                                                  {"Data_Segment", {0x20000000, 0}},
                                                  {"Pool_Segment", {0x40000000, 0}},
                                                  {"Stack_Segment", {0x60000000, 0}},
                                                  {"D_BIT", {0, 0x80}},
                                                  {"V_BIT", {0, 0x40}},
                                                  {"W_BIT", {0, 0x20}},
                                                  {"I_BIT", {0, 0x10}},
                                                  {"O_BIT", {0, 0x08}},
                                                  {"U_BIT", {0, 0x04}},
                                                  {"Z_BIT", {0, 0x02}},
                                                  {"X_BIT", {0, 0x01}},
                                                  {"D_Handler", {0, 0x10}},
                                                  {"V_Handler", {0, 0x20}},
                                                  {"W_Handler", {0, 0x30}},
                                                  {"I_Handler", {0, 0x40}},
                                                  {"O_Handler", {0, 0x50}},
                                                  {"U_Handler", {0, 0x60}},
                                                  {"Z_Handler", {0, 0x70}},
                                                  {"X_Handler", {0, 0x80}},
                                                  {"StdIn", {0, 0}},
                                                  {"StdOut", {0, 1}},
                                                  {"StdErr", {0, 2}},
                                                  {"TextRead", {0, 0}},
                                                  {"TextWrite", {0, 1}},
                                                  {"BinaryRead", {0, 2}},
                                                  {"BinaryWrite", {0, 3}},
                                                  {"BinaryReadWrite", {0, 4}},
                                                  {"Halt", {0, 0}},
                                                  {"Fopen", {0, 1}},
                                                  {"Fclose", {0, 2}},
                                                  {"Fread", {0, 3}},
                                                  {"Fgets", {0, 4}},
                                                  {"Fgetws", {0, 5}},
                                                  {"Fwrite", {0, 6}},
                                                  {"Fputs", {0, 7}},
                                                  {"Fputws", {0, 8}},
                                                  {"Fseek", {0, 9}},
                                                  {"Ftell", {0, 10}}};

static void enter_predefined(const char* name, Octa value) {
  TrieCell* c = trie_lookup(symbol_root, const_cast<char*>(name));
  c->entry = alloc_symbol(false);
  c->entry->state = SYM_PREDEFINED;
  c->entry->value = value;
}

void symbols_enter_predefined() {
  for (int r = 0; r < 32; r++)
    enter_predefined(special_register_names[r], {0, static_cast<tetra>(r)});
  for (const Predefined& p : predefined_symbols) enter_predefined(p.name, p.value);
  // Main gets a numbered record whose state stays null, so it counts as undefined until the source
  // defines it, and a run without it reports an undefined symbol.
  TrieCell* main_cell = trie_lookup(symbol_root, const_cast<char*>("Main"));
  main_cell->entry = alloc_symbol(true);
}

void symbols_prepare_locals() {
  // The forward records keep a null state, meaning undefined with no reference waiting. The
  // backward ones start as defined with value 0, which is what dB yields before any dH.
  for (int d = 0; d < 10; d++) {
    fwd_local_cells[d].letter = static_cast<std::uint16_t>('0' + d);
    fwd_local_cells[d].entry = &fwd_local_entries[d];
    back_local_cells[d].letter = static_cast<std::uint16_t>('0' + d);
    back_local_cells[d].entry = &back_local_entries[d];
    back_local_entries[d].state = SYM_DEFINED;
  }
}
