// A page's state in its URL fragment, so that a link reproduces it: the
// JSON of the source, the options and the open pane, deflated and in
// base64url. Nothing leaves the browser; the compression is its own.

const MARK = "#1.";  // the form of the fragment, should another follow

async function pipe(bytes, stream) {
  const out = new Response(new Blob([bytes]).stream().pipeThrough(stream));
  return new Uint8Array(await out.arrayBuffer());
}

function base64url(bytes) {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function unbase64url(text) {
  const s = atob(text.replace(/-/g, "+").replace(/_/g, "/"));
  const bytes = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) bytes[i] = s.charCodeAt(i);
  return bytes;
}

export async function encodeState(state) {
  const json = new TextEncoder().encode(JSON.stringify(state));
  return MARK + base64url(await pipe(json, new CompressionStream("deflate-raw")));
}

// The state a fragment holds, or null for one this page did not write.
export async function decodeState(hash) {
  if (!hash.startsWith(MARK)) return null;
  try {
    const json = await pipe(unbase64url(hash.slice(MARK.length)), new DecompressionStream("deflate-raw"));
    const state = JSON.parse(new TextDecoder().decode(json));
    return state && typeof state.source === "string" ? state : null;
  } catch {
    return null;
  }
}
