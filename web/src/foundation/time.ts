const MINUTE = 60_000;
const HOUR = 3_600_000;
const DAY = 86_400_000;

export function formatRelativeTime(time: number, now: number, lang: string): string {
  const d = time - now;
  const a = Math.abs(d);
  const rtf = new Intl.RelativeTimeFormat(lang, { numeric: 'auto' });
  if (a < MINUTE) return rtf.format(0, 'second');
  if (a < HOUR) return rtf.format(Math.round(d / MINUTE), 'minute');
  if (a < DAY) return rtf.format(Math.round(d / HOUR), 'hour');
  if (a < 30 * DAY) return rtf.format(Math.round(d / DAY), 'day');
  if (a < 365 * DAY) return rtf.format(Math.round(d / (30 * DAY)), 'month');
  return rtf.format(Math.round(d / (365 * DAY)), 'year');
}

export function formatClock(date: Date, lang: string): string {
  return date.toLocaleTimeString(lang, { hour: '2-digit', minute: '2-digit' });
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
    const text = new Intl.RelativeTimeFormat(lang, { numeric: 'auto' }).format(-n, 'day');
    return text.charAt(0).toUpperCase() + text.slice(1);
  }
  const sameYear = date.getFullYear() === new Date(now).getFullYear();
  return date.toLocaleDateString(lang, {
    month: 'long',
    day: 'numeric',
    weekday: 'short',
    ...(sameYear ? {} : { year: 'numeric' }),
  });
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
