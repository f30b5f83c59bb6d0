// Text with inline emphasis, rendered as text nodes (never as markup).
export interface Seg {
  t: string;
  b?: boolean; // bold
  i?: boolean; // italics
  code?: boolean;
}
export type Rich = Seg[];

export const plain = (t: string): Seg => ({ t });
export const bold = (t: string): Seg => ({ t, b: true });
export const code = (t: string): Seg => ({ t, code: true });
export const ital = (t: string): Seg => ({ t, i: true });

export function flat(r: Rich): string {
  return r.map((s) => s.t).join("");
}
