// The page's side of web/glue.cpp: the WebAssembly core's exported
// functions behind plain calls that take and give JavaScript values. The
// page, its worker and the node test all go through here.

// What the glue keeps after a call, by number (enum Result in glue.cpp).
const R = {
  JSON: 0, OBJECT: 1, LISTING: 2, TEX: 3, ERRORS: 4, VIEW: 5, VIEW_ERRORS: 6,
  RUN_JSON: 7, RUN_OUT: 8, RUN_ERR: 9, LOAD_ERROR: 10,
};

// qvdump's views (VIEW_* in src/dump/dump.h).
export const VIEW = {
  records: 1, memory: 2, symbols: 4, disassemble: 8, source: 16, check: 32, hex: 64,
};

// Why a run returned (sim::Stop in src/sim/sim.h).
export const STOP = { none: 0, halt: 1, limit: 2, error: 3, breakpoint: 4 };

export const KIND = { warning: 0, error: 1, fatal: 2, plain: 3 };

export function makeCore(M) {
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();

  // A copy of the bytes in the module's memory; the caller frees it.
  function place(bytes) {
    const p = M._malloc(bytes.length || 1);
    M.HEAPU8.set(bytes, p);
    return p;
  }
  const cString = (text) => place(encoder.encode(text + "\0"));
  function result(k) {
    const p = M._pg_result(k);
    return M.HEAPU8.slice(p, p + M._pg_result_len(k));
  }
  const text = (k) => decoder.decode(result(k));

  return {
    // One assembly: the status, the messages (each with its place in the
    // source and its lines as qvasm prints them), the listing rows of each
    // source line, and the outputs on request. A TeX listing holds the
    // symbol table only when a listing is made too, as with qvasm -l -t.
    assemble(source, { expand = false, buffer = 0, name = "prog.qvs", listing = true, tex = true } = {}) {
      const bytes = typeof source === "string" ? encoder.encode(source) : source;
      const ps = place(bytes), pn = cString(name);
      M._pg_assemble(ps, bytes.length, expand ? 1 : 0, buffer | 0, pn, (listing ? 1 : 0) | (tex ? 2 : 0));
      M._free(ps);
      M._free(pn);
      const info = JSON.parse(text(R.JSON));
      info.object = () => result(R.OBJECT);
      info.listing = () => result(R.LISTING);
      info.tex = () => result(R.TEX);
      info.errors = () => result(R.ERRORS);
      return info;
    },

    // qvdump's views of the last object: its status, text and fault lines.
    view(views, lineNumbers = false) {
      const status = M._pg_view(views, lineNumbers ? 1 : 0);
      return { status, text: text(R.VIEW), errors: text(R.VIEW_ERRORS) };
    },
    viewBytes(views, lineNumbers = false) {
      const status = M._pg_view(views, lineNumbers ? 1 : 0);
      return { status, text: result(R.VIEW), errors: result(R.VIEW_ERRORS) };
    },

    // A machine for an object, with the program's standard input (a
    // string or bytes) and an instruction limit.
    simLoad(object, input, name, limit) {
      const inBytes = typeof input === "string" ? encoder.encode(input) : input;
      const po = place(object), pi = place(inBytes), pn = cString(name);
      const failed = M._pg_sim_load(po, object.length, pi, inBytes.length, pn, limit);
      M._free(po);
      M._free(pi);
      M._free(pn);
      return { ok: !failed, error: failed ? text(R.LOAD_ERROR) : "" };
    },

    // At most `steps` more instructions: the stop, the machine's state and
    // the bytes the program wrote meanwhile.
    simRun(steps) {
      const stop = M._pg_sim_run(steps);
      if (stop < 0) return null;
      return { stop, state: JSON.parse(text(R.RUN_JSON)), out: result(R.RUN_OUT), err: result(R.RUN_ERR) };
    },

    simFree() {
      M._pg_sim_free();
    },
  };
}
