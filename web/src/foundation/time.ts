const MINUTE = 60_000;
const HOUR = 3_600_000;
const DAY = 86_400_000;

// Making a formatter costs far more than formatting with one, and a history
// draws a time on every row: each language and shape is made once.
const formatters = new Map<string, Intl.DateTimeFormat | Intl.RelativeTimeFormat>();

function formatter<F extends Intl.DateTimeFormat | Intl.RelativeTimeFormat>(key: string, make: () => F): F {
  let made = formatters.get(key) as F | undefined;
  if (!made) {
    made = make();
    formatters.set(key, made);
  }
  return made;
}

const relativeFormat = (lang: string) => formatter(`relative ${lang}`, () => new Intl.RelativeTimeFormat(lang, { numeric: 'auto' }));

const CLOCK: Intl.DateTimeFormatOptions = { hour: '2-digit', minute: '2-digit' };
const FULL_TIME: Intl.DateTimeFormatOptions = { dateStyle: 'medium', timeStyle: 'short' };
const DAY_HEADING: Intl.DateTimeFormatOptions = { month: 'long', day: 'numeric', weekday: 'short' };
const DAY_HEADING_WITH_YEAR: Intl.DateTimeFormatOptions = { ...DAY_HEADING, year: 'numeric' };

export function formatRelativeTime(time: number, now: number, lang: string): string {
  const d = time - now;
  const a = Math.abs(d);
  const rtf = relativeFormat(lang);
  if (a < MINUTE) return rtf.format(0, 'second');
  if (a < HOUR) return rtf.format(Math.round(d / MINUTE), 'minute');
  if (a < DAY) return rtf.format(Math.round(d / HOUR), 'hour');
  if (a < 30 * DAY) return rtf.format(Math.round(d / DAY), 'day');
  if (a < 365 * DAY) return rtf.format(Math.round(d / (30 * DAY)), 'month');
  return rtf.format(Math.round(d / (365 * DAY)), 'year');
}

export function formatClock(date: Date, lang: string): string {
  // A formatter refuses an invalid date; the date's own method names it.
  if (Number.isNaN(date.getTime())) return date.toLocaleTimeString(lang, CLOCK);
  return formatter(`clock ${lang}`, () => new Intl.DateTimeFormat(lang, CLOCK)).format(date);
}

/** A date and time in full, as the title of a relative time. */
export function formatFullTime(date: Date, lang: string): string {
  if (Number.isNaN(date.getTime())) return date.toLocaleString(lang, FULL_TIME);
  return formatter(`full ${lang}`, () => new Intl.DateTimeFormat(lang, FULL_TIME)).format(date);
}

/** A grouping key for the local day; never shown. */
export function dayKey(date: Date): string {
  return `${date.getFullYear()}-${date.getMonth()}-${date.getDate()}`;
}

export function startOfDay(time: number): number {
  const d = new Date(time);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

function daysBefore(time: number, now: number): number {
  return Math.round((startOfDay(now) - startOfDay(time)) / DAY);
}

export function formatDayHeading(date: Date, now: number, lang: string): string {
  const n = daysBefore(date.getTime(), now);
  if (n === 0 || n === 1) {
    const text = relativeFormat(lang).format(-n, 'day');
    return text.charAt(0).toUpperCase() + text.slice(1);
  }
  const sameYear = date.getFullYear() === new Date(now).getFullYear();
  const options = sameYear ? DAY_HEADING : DAY_HEADING_WITH_YEAR;
  if (Number.isNaN(date.getTime())) return date.toLocaleDateString(lang, options);
  return formatter(`day ${sameYear} ${lang}`, () => new Intl.DateTimeFormat(lang, options)).format(date);
}

/** Counts per day, oldest first, today last. */
export function dailyCounts(times: readonly number[], now: number, days: number): number[] {
  const counts = new Array<number>(days).fill(0);
  for (const time of times) {
    const n = daysBefore(time, now);
    if (n >= 0 && n < days) counts[days - 1 - n] += 1;
  }
  return counts;
}
