/** The port text as a number; an empty text counts as 0. Valid ports are whole numbers above 0. */
export function readPort(text: string): number {
  const trimmed = text.trim();
  return trimmed === '' ? 0 : Number(trimmed);
}
export const portValid = (text: string) => {
  const n = readPort(text);
  return Number.isInteger(n) && n > 0;
};
