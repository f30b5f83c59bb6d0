// Text with inline emphasis, rendered as text nodes (never as markup).
export interface Seg {
  t: string;
  b?: boolean; // bold
  i?: boolean; // italics
  code?: boolean;
  whole?: boolean; // never broken across lines
}
export type Rich = Seg[];

export const plain = (t: string): Seg => ({ t });
export const bold = (t: string): Seg => ({ t, b: true });
export const code = (t: string): Seg => ({ t, code: true });
export const ital = (t: string): Seg => ({ t, i: true });

export function flat(r: Rich): string {
  return r.map((s) => s.t).join("");
}

// A Zelk code or its format ("TQ-XXXX-XXXX-XXXX") kept on one line: a hyphen is a break opportunity.
const ZELK_CODE = /\b[A-Z]{2}(?:-[A-Z0-9]{4}){3}\b/g;

export function keepCodes(text: string): Rich {
  const out: Rich = [];
  let at = 0;
  for (const m of text.matchAll(ZELK_CODE)) {
    if (m.index > at) out.push(plain(text.slice(at, m.index)));
    out.push({ t: m[0], whole: true });
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push(plain(text.slice(at)));
  return out;
}
