// Instruction text for a tetra, read off the assembler's own opcode table:
// the operand-spec word says which fields are registers, which code of a
// pair is the immediate or backward one, and where a relative address goes.
// Every text is chosen so that the assembler turns it back into the same
// tetra at the same address without a message; where no such text exists,
// the tetra is written as TETRA.
#include <array>
#include <cstring>

#include "assemble/assemble.h"
#include "dump/dump.h"
#include "symbols/symbols.h"

namespace {

// The machine row that produces each code: its own code, or its code + 1 for
// the immediate, backward and base-offset variants. LDA comes after ADDU in
// the table, so 0x22 and 0x23 read as ADDU. One slot more than there are
// codes, for the variant of the last code. The opcode table is constant, so
// it is there before this is built.
std::array<const OpcodeRow*, 257> build_rows() {
  std::array<const OpcodeRow*, 257> r{};
  for (const OpcodeRow& row : opcode_table) {
    if (row.code > 0xff) continue;
    auto code = static_cast<std::size_t>(row.code);
    if (!r[code]) r[code] = &row;
    if (row.spec & (SPEC_IMMEDIATE | SPEC_RELATIVE | SPEC_MEMORY) && !r[code + 1])
      r[code + 1] = &row;
  }
  return r;
}

const std::array<const OpcodeRow*, 257> rows_by_code = build_rows();

std::string reg(int n) {
  return "$" + std::to_string(n);
}

std::string num(tetra v) {
  return number_text(Octa{0, v});
}

bool name_free(const char* name, bool (*names_free)(const char*)) {
  return !names_free || names_free(name);
}

// A special register's name where the caller lets it stand, else its number.
std::string special_reg(tetra n, bool (*names_free)(const char*)) {
  if (n < 32 && name_free(special_register_names[n], names_free)) return special_register_names[n];
  return num(n);
}

// The system calls and the standard handles by the predefined names that
// the source language gives them.
constexpr const char* SYSTEM_CALLS[] = {"Halt",   "Fopen", "Fclose", "Fread", "Fgets", "Fgetws",
                                        "Fwrite", "Fputs", "Fputws", "Fseek", "Ftell"};
constexpr const char* HANDLES[] = {"StdIn", "StdOut", "StdErr"};

// TRAP 0,Y,Z with a known Y; its Z is a handle for every call but Halt.
bool system_call(tetra x, tetra y, tetra z, bool (*names_free)(const char*), std::string& text) {
  if (x != 0 || y >= std::size(SYSTEM_CALLS) || !name_free(SYSTEM_CALLS[y], names_free))
    return false;
  text = std::string("TRAP 0,") + SYSTEM_CALLS[y] + ",";
  if (y != 0 && z < std::size(HANDLES) && name_free(HANDLES[z], names_free))
    text += HANDLES[z];
  else
    text += num(z);
  return true;
}

bool is_reg(std::uint32_t spec, std::uint32_t should, std::uint32_t may) {
  if (spec & should) return true;
  // TRAP, SWYM and TRIP accept registers anywhere but mean plain numbers.
  constexpr std::uint32_t ANY_OPERANDS = SPEC_ONE | SPEC_THREE;
  return (spec & may) && (spec & ANY_OPERANDS) != ANY_OPERANDS;
}

// What the assembler does with a pure target t for an instruction at
// `address`: the code offset (0 forward, 1 backward) and the field, or false
// when the distance does not fit.
bool encode_relative(Octa t, Octa address, int width, int* backward, tetra* field) {
  Octa d = octa_sub(octa_shr(t, 2, 0), octa_shr(address, 2, 0));
  *backward = 0;
  if (d.hi & 0x80000000) {
    d = octa_add(d, Octa{0, tetra{1} << width});
    *backward = 1;
  }
  // Whole, as the assembler tests it; for the targets that disassemble
  // computes, only the high half can be the reason.
  if (d.hi != 0 || d.lo >= (tetra{1} << width)) return false;
  *field = d.lo;
  return true;
}

}  // namespace

Disassembly disassemble(tetra t, Octa address, bool (*names_free)(const char*)) {
  int code = static_cast<int>(t >> 24);
  tetra x = (t >> 16) & 0xff, y = (t >> 8) & 0xff, z = t & 0xff, yz = t & 0xffff;
  const OpcodeRow* row = rows_by_code[static_cast<std::size_t>(code)];
  std::uint32_t spec = row->spec;
  bool variant = code != row->code;  // immediate, backward or base-offset form
  std::string name = row->name;
  Disassembly d{"", false, Octa{0, 0}};
  std::string text;

  if (spec & SPEC_RELATIVE) {
    int width = (spec & SPEC_TWO) ? 16 : 24;
    tetra field = width == 24 ? t & 0xffffff : yz;
    Octa distance{0, field};
    if (variant) distance = octa_sub(distance, Octa{0, tetra{1} << width});  // backward
    Octa target = octa_add(address, octa_shl(distance, 2));
    int back;
    tetra again;
    // At a tetra's address the assembler gives back the same field and
    // direction, unless its signed distance to the target does not fit.
    if (!encode_relative(target, address, width, &back, &again)) {
      d.text = "TETRA #" + hex8(t);
      return d;
    }
    d.relative = true;
    d.target = target;
    d.text = name + " ";
    if (width == 16) {  // branches, GETA and PUSHJ: X is a register
      d.text += reg(x);
      d.text += ',';
    }
    d.text += address_text(target);
    return d;
  }
  if (code == 0 && system_call(x, y, z, names_free, d.text)) return d;
  if (spec & SPEC_THREE) {
    std::string xs = is_reg(spec, SPEC_X_REG, SPEC_X_REG_OK) ? reg(x) : num(x);
    std::string ys = is_reg(spec, SPEC_Y_REG, SPEC_Y_REG_OK) ? reg(y) : num(y);
    std::string zs;
    if (spec & SPEC_IMMEDIATE)
      zs = variant ? num(z) : reg(z);
    else
      zs = is_reg(spec, SPEC_Z_REG, SPEC_Z_REG_OK) ? reg(z) : num(z);
    d.text = name + " " + xs + "," + ys + "," + zs;
    return d;
  }
  if (spec & SPEC_TWO) {
    bool is_put = std::strcmp(row->name, "PUT") == 0, is_get = std::strcmp(row->name, "GET") == 0;
    std::string xs = (spec & SPEC_X_REG) ? reg(x) : is_put ? special_reg(x, names_free) : num(x);
    std::string yzs;
    if ((spec & SPEC_IMMEDIATE) && variant) {
      yzs = num(yz);
    } else if (spec & (SPEC_IMMEDIATE | SPEC_YZ_REG)) {
      // A register there becomes Z alone; Y must be zero.
      if (y != 0) {
        d.text = "TETRA #" + hex8(t);
        return d;
      }
      if ((spec & SPEC_SOLE_REG) && x == 0) {
        d.text = name + " " + reg(z);
        return d;
      }
      yzs = reg(z);
    } else {
      yzs = is_get ? special_reg(yz, names_free) : num(yz);
    }
    d.text = name + " " + xs + "," + yzs;
    return d;
  }
  d.text = name + " " + num(t & 0xffffff);
  return d;
}

int forward_relative_width(unsigned code) {
  if (code == 0xf0) return 24;                                                     // JMP
  bool branch = code >= 0x40 && code < 0x60, call = code == 0xf2 || code == 0xf4;  // PUSHJ, GETA
  return (branch || call) && code % 2 == 0 ? 16 : 0;
}

bool waiting_form(std::uint64_t address, tetra t) {
  int width = forward_relative_width(t >> 24);
  if (address >= DATA_SEGMENT || !width) return false;
  return (t & ((tetra{1} << width) - 1)) == 0;
}
