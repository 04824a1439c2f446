// End of assembly: the register check, the postamble, the symbol table, the
// report of undefined local symbols and the error summary.
#include <cstdio>

#include "assemble/assemble.h"
#include "driver/driver.h"
#include "listing/listing.h"
#include "object/object.h"
#include "symbols/symbols.h"

// Runs after the line loop and writes the object's tail in a fixed order, so undefined local
// symbols, counted last, do not stop that output.
int finish_assembly() {
  diag_at({});
  seen_line(0);
  // Equality is already a clash: with both at 250 the message asks for 1 fewer, with local_limit
  // 252 for 3.
  if (local_limit >= greg_low) {
    char text[64];
    std::snprintf(text, sizeof text, "!Danger: Must reduce the number of GREGs by %d",
                  local_limit - greg_low + 1);
    diagnose_fatal(text);
  }
  put_record(REC_POSTAMBLE, 0, greg_low);
  TrieCell* main_cell = trie_lookup(symbol_root, const_cast<char*>("Main"));
  // Set before the loop, which writes register 255 last.
  greg_values[255] = main_cell->entry->value;
  for (int r = greg_low; r < 256; r++) {
    put_tetra(greg_values[r].hi);
    put_tetra(greg_values[r].lo);
  }
  opcode_root->down = nullptr;
  prune_symbol_tree(symbol_root);
  symbol_name_reset();
  if (listing_out) out_str(*listing_out, "\nSymbol table:\n");
  put_record(REC_SYMTAB, 0, 0);
  emit_symbol_tree(symbol_root);
  while (stream_byte_count & 3) put_byte(0);
  // The padding makes this division exact: 10 bytes become 12, recorded as 3.
  put_record_yz(REC_END, stream_byte_count / 4);
  char text[64];
  for (int d = 0; d < 10; d++) {
    // A state still set here is a forward reference that no label resolved.
    if (fwd_local_cells[d].entry->state) {
      error_count++;
      std::snprintf(text, sizeof text, "undefined local symbol %dF\n", d);
      diag_plain(text);
    }
  }
  if (error_count == 1) {
    diag_plain("(One error was found.)\n");
  } else if (error_count > 1) {
    std::snprintf(text, sizeof text, "(%d errors were found.)\n", error_count);
    diag_plain(text);
  }
  return error_count;
}
