// The colour theme: "system" follows the OS; only "light" and "dark" are ever stored.
export type Theme = "system" | "light" | "dark";
export const THEME_KEY = "zelk-bridge-theme";

export interface KeyStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface ThemeRoot {
  setAttribute(name: string, value: string): void;
  removeAttribute(name: string): void;
}

export function storedTheme(storage: () => KeyStore | null): Theme {
  try {
    const t = storage()?.getItem(THEME_KEY);
    return t === "light" || t === "dark" ? t : "system";
  } catch {
    return "system";
  }
}

export function applyTheme(theme: Theme, storage: () => KeyStore | null, root: ThemeRoot): void {
  try {
    const s = storage();
    if (theme === "system") s?.removeItem(THEME_KEY);
    else s?.setItem(THEME_KEY, theme);
  } catch {
    // a refused storage only loses the choice for the next start
  }
  if (theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", theme);
}
