// What every modal of the page does with the keyboard: Tab and Shift+Tab stay
// inside the topmost modal, one Escape cancels it (when it can be cancelled),
// and when it goes the focus returns to the control that opened it.
import { useEffect, useRef, type RefObject } from 'react';

const FOCUSABLE = 'a[href], button, input:not([type="hidden"]), select, textarea, summary, [tabindex]:not([tabindex="-1"])';

/** The controls of a modal that Tab can reach, in document order. */
export function tabStops(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0 && !el.closest('[inert]'),
  );
}

interface Held {
  container: HTMLElement;
  cancel: (() => void) | null;
  opener: HTMLElement | null;
}

const stack: Held[] = [];
// The last focused controls: the one a user pressed to open a modal may be a
// menu entry that went away with its menu, and then the menu's own button is
// the opener to return to.
const recent: HTMLElement[] = [];
const RECENT = 8;
let listening = false;
let backwards = false;

const top = () => stack[stack.length - 1];

function onFocusIn(e: FocusEvent) {
  const el = e.target;
  if (!(el instanceof HTMLElement)) return;
  const held = top();
  if (held && !held.container.contains(el)) {
    // Focus got out (a click on the page behind, a web view's own Tab order): back in.
    const stops = tabStops(held.container);
    (backwards ? stops[stops.length - 1] : stops[0])?.focus();
    return;
  }
  const at = recent.indexOf(el);
  if (at >= 0) recent.splice(at, 1);
  recent.push(el);
  if (recent.length > RECENT) recent.shift();
}

function onKeyDown(e: KeyboardEvent) {
  const held = top();
  if (!held) return;
  if (e.key === 'Escape') {
    // Consumed here, so that nothing behind the modal (a drawer, a menu) also reacts.
    e.preventDefault();
    e.stopPropagation();
    held.cancel?.();
    return;
  }
  if (e.key !== 'Tab') return;
  backwards = e.shiftKey;
  const stops = tabStops(held.container);
  if (stops.length === 0) {
    e.preventDefault();
    return;
  }
  const at = stops.indexOf(document.activeElement as HTMLElement);
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (e.shiftKey && (at <= 0)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (at === -1 || at === stops.length - 1)) {
    e.preventDefault();
    first.focus();
  }
}

/** Starts remembering focus; called at start-up so that a modal's opener is known. */
export function listenForModals(): void {
  if (listening) return;
  listening = true;
  document.addEventListener('focusin', onFocusIn, true);
  document.addEventListener('keydown', onKeyDown, true);
}

function openerFor(container: HTMLElement): HTMLElement | null {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body && active.isConnected && !container.contains(active)) return active;
  for (let i = recent.length - 1; i >= 0; i--) {
    const el = recent[i];
    if (el.isConnected && !container.contains(el)) return el;
  }
  return null;
}

/**
 * Makes `container` the topmost modal until the returned function is called;
 * `cancel` runs on Escape (null: Escape does nothing, the modal must be answered).
 */
export function holdModal(container: HTMLElement, cancel: (() => void) | null): () => void {
  listenForModals();
  const held: Held = { container, cancel, opener: openerFor(container) };
  stack.push(held);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    const at = stack.indexOf(held);
    if (at >= 0) stack.splice(at, 1);
    const focus = document.activeElement;
    const lost = !focus || focus === document.body || !focus.isConnected || container.contains(focus);
    if (lost && held.opener?.isConnected) held.opener.focus();
  };
}

/**
 * The first control of a modal, when it is in view; else the modal itself. A
 * modal taller than its window opens at its top, with its heading: focusing a
 * control below the fold would scroll the heading away.
 */
function firstFocus(container: HTMLElement): HTMLElement {
  const first = tabStops(container)[0];
  if (!first) return container;
  const box = container.getBoundingClientRect();
  const at = first.getBoundingClientRect();
  return at.top >= box.top && at.bottom <= box.bottom ? first : container;
}

/** `holdModal` for a view: held while mounted; the first control takes the focus unless one inside has it. */
export function useModal(ref: RefObject<HTMLElement | null>, cancel: (() => void) | null): void {
  const cancelRef = useRef(cancel);
  cancelRef.current = cancel;
  useEffect(() => {
    const container = ref.current;
    if (!container) return;
    // The latest `cancel` is asked at each Escape: it may be null for a while (busy).
    const release = holdModal(container, () => cancelRef.current?.());
    if (!container.contains(document.activeElement)) firstFocus(container).focus({ preventScroll: true });
    return release;
  }, [ref]);
}
