// Long lists of fixed-height rows keep only the rows in view, and a margin,
// in the document: a list of 200,000 changed files costs what 40 rows cost.
import { useCallback, useLayoutEffect, useRef, useState, type FocusEvent, type KeyboardEvent, type UIEvent } from 'react';

/** Rows drawn beyond each edge of the view, so a short scroll shows no gap. */
export const OVERSCAN = 8;

/** The rows [first, end) that a scroll box `offset` pixels down and `height` high shows, with the margin. */
export function windowRange(offset: number, height: number, count: number, rowHeight: number, overscan = OVERSCAN): [number, number] {
  // A list that just got shorter is drawn from its end before the box clamps its offset.
  offset = Math.min(offset, Math.max(0, count * rowHeight - height));
  const first = Math.min(count, Math.max(0, Math.floor(offset / rowHeight) - overscan));
  const end = Math.min(count, Math.ceil((offset + height) / rowHeight) + overscan);
  return [first, Math.max(first, end)];
}

/**
 * The tallest scroll box a list makes. The page's engine stops laying out past about 33.5 million pixels
 * (Firefox at about 17.9 million), so a list taller than this, a million changes of 52 px, maps its rows
 * onto this height: without it the rows past the limit could be reached neither by scrolling nor by keys.
 */
export const MAX_SCROLL_HEIGHT = 16_000_000;

/** How a box `height` high shows `count` rows of `rowHeight` from its scroll offset `scrollTop`. */
export interface WindowLayout {
  /** The rows [first, end) to draw. */
  first: number;
  end: number;
  /** Heights of the spacers above and below the drawn rows; with the rows they fill `content`. */
  before: number;
  after: number;
  /** The height of everything the box scrolls. */
  content: number;
  /** The offset into the whole list that the box's top shows. */
  offset: number;
}

// Near the top the box scrolls the list one to one, so that the rows drawn above the view always fit above
// it; past that, the rest of the box maps linearly onto the rest of the list, its end onto the list's end.
const anchor = (rowHeight: number) => (OVERSCAN + 1) * rowHeight;

// The lengths the box and the list scroll past the anchor, mapped linearly onto each other; none where
// the box scrolls the list one to one all the way.
function scaledSpans(height: number, count: number, rowHeight: number): { a: number; box: number; list: number } | null {
  const total = count * rowHeight;
  const content = Math.min(total, MAX_SCROLL_HEIGHT);
  const a = anchor(rowHeight);
  const box = content - height - a;
  if (total === content || box <= 0) return null;
  return { a, box, list: total - height - a };
}

/** The offset into the whole list for the box's `scrollTop`. */
export function listOffset(scrollTop: number, height: number, count: number, rowHeight: number): number {
  const spans = scaledSpans(height, count, rowHeight);
  if (!spans || scrollTop <= spans.a) return scrollTop;
  return spans.a + ((scrollTop - spans.a) * spans.list) / spans.box;
}

/** The box's `scrollTop` that shows the list from `offset`: the inverse of `listOffset`. */
export function scrollTopFor(offset: number, height: number, count: number, rowHeight: number): number {
  const spans = scaledSpans(height, count, rowHeight);
  if (!spans || offset <= spans.a) return offset;
  return spans.a + ((offset - spans.a) * spans.box) / spans.list;
}

export function windowLayout(scrollTop: number, height: number, count: number, rowHeight: number): WindowLayout {
  const total = count * rowHeight;
  const content = Math.min(total, MAX_SCROLL_HEIGHT);
  const offset = listOffset(scrollTop, height, count, rowHeight);
  const [first, end] = windowRange(offset, height, count, rowHeight);
  if (content === total) return { first, end, before: first * rowHeight, after: (count - end) * rowHeight, content, offset };
  // The drawn rows sit where the list offset puts them in view, which the anchor keeps below the box's top.
  const before = Math.max(0, scrollTop + first * rowHeight - Math.min(offset, total - height));
  const after = Math.max(0, content - before - (end - first) * rowHeight);
  return { first, end, before, after, content, offset };
}

/** The scroll offset that brings row `index` fully into a box of `height`, or the offset unchanged. */
export function offsetShowing(index: number, offset: number, height: number, rowHeight: number): number {
  const top = index * rowHeight;
  if (top < offset || rowHeight >= height) return top;
  if (top + rowHeight > offset + height) return Math.max(0, top + rowHeight - height);
  return offset;
}

/** Where a navigation key moves the active row of a list of `count`, or null when it is not one. */
export function keyTarget(key: string, index: number, count: number, pageRows: number): number | null {
  if (count === 0) return null;
  const last = count - 1;
  switch (key) {
    case 'ArrowDown': return Math.min(last, index + 1);
    case 'ArrowUp': return Math.max(0, index - 1);
    case 'PageDown': return Math.min(last, index + Math.max(1, pageRows));
    case 'PageUp': return Math.max(0, index - Math.max(1, pageRows));
    case 'Home': return 0;
    case 'End': return last;
    default: return null;
  }
}

export interface WindowedRows<E extends HTMLElement> {
  /** The scroll box. */
  ref: (el: E | null) => void;
  onScroll: (e: UIEvent<E>) => void;
  /** Keys on a row (an element with `data-row`) move the focus through the whole list. */
  onKeyDown: (e: KeyboardEvent<E>) => void;
  /** Focus inside a row makes it the list's tab stop. */
  onFocus: (e: FocusEvent<E>) => void;
  first: number;
  end: number;
  /** Heights of the spacers that stand for the rows above and below the window. */
  before: number;
  after: number;
  /** The tab stop of row `index`: one row of the list takes the focus by Tab. */
  tabIndex: (index: number) => 0 | -1;
}

/**
 * Windowing for a scroll box of `count` rows, each `rowHeight` pixels high.
 * The rows render with `data-row={index}` and a fixed height; the box holds
 * a spacer of `before` pixels, the rows [first, end), and one of `after`.
 */
export function useWindowedRows<E extends HTMLElement>(count: number, rowHeight: number): WindowedRows<E> {
  const box = useRef<E | null>(null);
  const [view, setView] = useState({ offset: 0, height: 0 });
  const [active, setActive] = useState(0);
  const focusNext = useRef<number | null>(null);

  const measure = useCallback(() => {
    const el = box.current;
    if (!el) return;
    const next = { offset: el.scrollTop, height: el.clientHeight };
    // Only a change of the drawn rows renders again, not every scrolled pixel; in a list taller than the
    // box can be, the drawn rows also move within the view as it scrolls.
    setView((prev) => {
      const a = windowLayout(prev.offset, prev.height, count, rowHeight);
      const b = windowLayout(next.offset, next.height, count, rowHeight);
      const same = a.first === b.first && a.end === b.end && prev.height === next.height;
      return same && (a.content < MAX_SCROLL_HEIGHT || a.before === b.before) ? prev : next;
    });
  }, [count, rowHeight]);

  const observer = useRef<ResizeObserver | null>(null);
  const ref = useCallback(
    (el: E | null) => {
      observer.current?.disconnect();
      observer.current = null;
      box.current = el;
      if (!el) return;
      measure();
      if (typeof ResizeObserver !== 'undefined') {
        observer.current = new ResizeObserver(measure);
        observer.current.observe(el);
      }
    },
    [measure],
  );

  const last = Math.max(0, count - 1);
  const activeRow = Math.min(active, last);

  useLayoutEffect(() => {
    const index = focusNext.current;
    if (index === null) return;
    const row = box.current?.querySelector<HTMLElement>(`[data-row="${index}"]`);
    if (!row) return;
    focusNext.current = null;
    row.focus();
  });

  const onKeyDown = useCallback(
    (e: KeyboardEvent<E>) => {
      const el = box.current;
      const row = (e.target as HTMLElement).closest?.('[data-row]');
      if (!el || !row || row.parentElement !== el) return;
      const from = Number(row.getAttribute('data-row'));
      const to = keyTarget(e.key, from, count, Math.floor(el.clientHeight / rowHeight) - 1);
      if (to === null) return;
      e.preventDefault();
      setActive(to);
      focusNext.current = to;
      const height = el.clientHeight;
      const offset = offsetShowing(to, listOffset(el.scrollTop, height, count, rowHeight), height, rowHeight);
      el.scrollTop = scrollTopFor(offset, height, count, rowHeight);
      measure();
    },
    [count, rowHeight, measure],
  );

  const onFocus = useCallback((e: FocusEvent<E>) => {
    const row = (e.target as HTMLElement).closest?.('[data-row]');
    if (row && row.parentElement === box.current) setActive(Number(row.getAttribute('data-row')));
  }, []);

  const { first, end, before, after } = windowLayout(view.offset, view.height, count, rowHeight);
  return {
    ref,
    onScroll: measure,
    onKeyDown,
    onFocus,
    first,
    end,
    before,
    after,
    tabIndex: (index) => (index === activeRow ? 0 : -1),
  };
}
