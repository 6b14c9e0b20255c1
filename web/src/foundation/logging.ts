import { inShell, shellLogError } from './shell';

/** One error-level line: through the shell's logging bridge, else the console. */
export function logError(line: string): void {
  if (inShell) {
    void shellLogError(line).catch(() => undefined);
  } else {
    console.error(line);
  }
}

/** The stack trace when there is one, else the value as text. */
export function describeThrown(value: unknown): string {
  if (value instanceof Error && value.stack) return value.stack;
  if (value && typeof value === 'object' && 'stack' in value && typeof value.stack === 'string' && value.stack) {
    return value.stack;
  }
  return String(value);
}
