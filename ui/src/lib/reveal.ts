import type { Page } from "./page.svelte";

// The card of a connection just added: scrolled into view and focused once, so the result of the form is
// where the eyes (and a screen reader) are, however long the page. An attachment: it runs again when
// revealId changes.
export function reveal(page: Page, id: string) {
  return (node: HTMLElement) => {
    if (page.revealId !== id) return;
    page.revealId = "";
    node.scrollIntoView({ block: "nearest" });
    node.focus({ preventScroll: true });
  };
}
