import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type FocusEvent, type PointerEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

// The page's own tooltip, for elements that move when the layout changes.
// The web view's `title` tooltip stays where it was drawn until the pointer
// moves again, so after a list reflows under a still pointer it hangs over
// whatever now lies there. This one goes as soon as its element moves or
// changes size, the pointer leaves, the element loses the focus, anything
// scrolls, a key or a click acts, or the window loses the focus.

/** How long the pointer rests on an element before its tip shows. */
export const TIP_DELAY_MS = 500;
const GAP = 6;
const MARGIN = 8;

interface Shown {
  anchor: HTMLElement;
  rect: DOMRect;
}

const sameRect = (a: DOMRect, b: DOMRect) =>
  Math.abs(a.left - b.left) < 0.5 && Math.abs(a.top - b.top) < 0.5 && Math.abs(a.width - b.width) < 0.5 && Math.abs(a.height - b.height) < 0.5;

function TipBox({ id, text, shown, onGone }: { id: string; text: string; shown: Shown; onGone: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  // Below the element, or above it when there is no room below; inside the window.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const r = shown.rect;
    const width = el.offsetWidth;
    const height = el.offsetHeight;
    const left = Math.max(MARGIN, Math.min(r.left, window.innerWidth - width - MARGIN));
    const below = r.bottom + GAP;
    const top = below + height + MARGIN <= window.innerHeight ? below : Math.max(MARGIN, r.top - GAP - height);
    el.style.left = `${left}px`;
    el.style.top = `${top}px`;
    el.style.visibility = 'visible';
  }, [shown, text]);

  // The element's place is read every frame while the tip shows: a reflow
  // moves it without any event the tip could listen for.
  useEffect(() => {
    let frame = 0;
    const watch = () => {
      if (!shown.anchor.isConnected || !sameRect(shown.anchor.getBoundingClientRect(), shown.rect)) {
        onGone();
        return;
      }
      frame = requestAnimationFrame(watch);
    };
    frame = requestAnimationFrame(watch);
    const gone = () => onGone();
    window.addEventListener('scroll', gone, true);
    window.addEventListener('resize', gone);
    window.addEventListener('blur', gone);
    window.addEventListener('keydown', gone, true);
    window.addEventListener('pointerdown', gone, true);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener('scroll', gone, true);
      window.removeEventListener('resize', gone);
      window.removeEventListener('blur', gone);
      window.removeEventListener('keydown', gone, true);
      window.removeEventListener('pointerdown', gone, true);
    };
  }, [shown, onGone]);

  return (
    <div ref={box} id={id} role="tooltip" className="page-tip" style={{ visibility: 'hidden' }}>
      {text}
    </div>
  );
}

export interface TipProps {
  onPointerEnter: (e: PointerEvent<HTMLElement>) => void;
  onPointerLeave: () => void;
  onFocus: (e: FocusEvent<HTMLElement>) => void;
  onBlur: () => void;
  'aria-describedby'?: string;
}

/**
 * Props for the element the tip belongs to, and the tip itself to render
 * anywhere (it is drawn in the document's body). No text, no tip.
 */
export function useTooltip(text: string | null | undefined): { tipProps: TipProps; tip: ReactNode } {
  const id = useId();
  const [shown, setShown] = useState<Shown | null>(null);
  const timer = useRef(0);
  const hide = useCallback(() => {
    window.clearTimeout(timer.current);
    setShown(null);
  }, []);
  const showSoon = (anchor: HTMLElement, delay: number) => {
    window.clearTimeout(timer.current);
    if (!text) return;
    timer.current = window.setTimeout(() => {
      if (anchor.isConnected) setShown({ anchor, rect: anchor.getBoundingClientRect() });
    }, delay);
  };
  useEffect(() => () => window.clearTimeout(timer.current), []);
  useEffect(() => {
    if (!text) hide();
  }, [text, hide]);

  const tipProps: TipProps = {
    onPointerEnter: (e) => {
      // A touch has no resting pointer to wait for.
      if (e.pointerType !== 'touch') showSoon(e.currentTarget, TIP_DELAY_MS);
    },
    onPointerLeave: hide,
    // A focus that came from a click is followed by the click's own hiding.
    onFocus: (e) => {
      if (e.currentTarget.matches(':focus-visible')) showSoon(e.currentTarget, TIP_DELAY_MS);
    },
    onBlur: hide,
    'aria-describedby': shown && text ? id : undefined,
  };
  const tip = shown && text ? createPortal(<TipBox id={id} text={text} shown={shown} onGone={hide} />, document.body) : null;
  return { tipProps, tip };
}

/**
 * Every `title` of the window shown as the page's tip instead of the web
 * view's, which outlives its element (a closed tab's "Close", a path of a
 * list that emptied, a button under the menu it opened). While the pointer
 * rests on an element its title is held aside, so the web view draws none,
 * and given back when the pointer leaves it; an element named by its title
 * alone keeps that name meanwhile. Mounted once per window.
 */
export function TitleTips() {
  const id = useId();
  const [shown, setShown] = useState<(Shown & { text: string }) | null>(null);
  const hide = useCallback(() => setShown(null), []);
  useEffect(() => {
    let held: HTMLElement | null = null;
    let text = '';
    let named = false; // the aria-label set while its title is held
    let timer = 0;
    let watcher: MutationObserver | null = null;
    const take = (el: HTMLElement) => {
      text = el.getAttribute('title') ?? '';
      el.removeAttribute('title');
      if (!named && !el.hasAttribute('aria-label') && !el.textContent?.trim()) named = true;
      if (named) el.setAttribute('aria-label', text);
      setShown((s) => (s && s.anchor === el ? { ...s, text } : s));
    };
    const giveBack = () => {
      window.clearTimeout(timer);
      watcher?.disconnect();
      watcher = null;
      if (held && !held.hasAttribute('title')) held.setAttribute('title', text);
      if (held && named) held.removeAttribute('aria-label');
      held = null;
      named = false;
      setShown(null);
    };
    const over = (e: globalThis.PointerEvent) => {
      if (e.pointerType === 'touch' || !(e.target instanceof Element)) return;
      const el = e.target.closest<HTMLElement>('[title]');
      if (!el || el === held) return;
      giveBack();
      held = el;
      take(el);
      // A re-render that sets the title again is held aside again.
      watcher = new MutationObserver(() => {
        if (held?.hasAttribute('title')) take(held);
      });
      watcher.observe(el, { attributes: true, attributeFilter: ['title'] });
      timer = window.setTimeout(() => {
        if (held === el && el.isConnected && text) setShown({ anchor: el, rect: el.getBoundingClientRect(), text });
      }, TIP_DELAY_MS);
    };
    const out = (e: globalThis.PointerEvent) => {
      if (held && !(e.relatedTarget instanceof Node && held.contains(e.relatedTarget))) giveBack();
    };
    document.addEventListener('pointerover', over, true);
    document.addEventListener('pointerout', out, true);
    return () => {
      document.removeEventListener('pointerover', over, true);
      document.removeEventListener('pointerout', out, true);
      giveBack();
    };
  }, []);
  return shown ? createPortal(<TipBox id={id} text={shown.text} shown={shown} onGone={hide} />, document.body) : null;
}
