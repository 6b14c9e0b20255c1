// The desktop shell injects one bridge object into every window before the
// page's scripts run. Everything the page asks of the native side goes
// through its `invoke`: the program's own IPC commands by name, and the
// shell's own services as "plugin:<module>|<command>" (checked by the shell
// against the window's capabilities). Event handlers are registered as
// callbacks whose numeric id is passed to "plugin:event|listen".
export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(callback: (message: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

export const BRIDGE_PROPERTY = '__CORVANE_INTERNALS__';

// Decided once when the page's code loads: a bridge that appears later does
// not turn a demo page into a shell page halfway through.
export const inShell: boolean = typeof window !== 'undefined' && BRIDGE_PROPERTY in window;

export function bridge(): ShellBridge {
  return (window as unknown as Record<string, ShellBridge>)[BRIDGE_PROPERTY];
}

/**
 * One of the shell's own dialogs ("message", "open" or "save"). The shell
 * labels the dialog's buttons itself, so it is told the interface language,
 * which the document carries.
 */
export function invokeDialog(kind: 'message' | 'open' | 'save', args: Record<string, unknown>): Promise<unknown> {
  return bridge().invoke(`plugin:dialog|${kind}`, { ...args, language: document.documentElement.lang });
}

/** A shell event as the bridge delivers it to a listener callback. */
interface ShellEventMessage {
  event: string;
  payload: unknown;
}

export async function shellListen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  const b = bridge();
  const callbackId = b.transformCallback((message) => {
    handler((message as ShellEventMessage).payload);
  });
  const eventId = await b.invoke('plugin:event|listen', { event, handler: callbackId });
  return () => {
    b.unregisterCallback(callbackId);
    void b.invoke('plugin:event|unlisten', { event, eventId }).catch(() => undefined);
  };
}

export function shellEmit(event: string, payload: unknown): Promise<unknown> {
  return bridge().invoke('plugin:event|emit', { event, payload });
}

export function shellLogError(message: string): Promise<unknown> {
  return bridge().invoke('plugin:log|log', { level: 'error', message });
}

export function setCurrentWindowTitle(title: string): Promise<unknown> {
  return bridge().invoke('plugin:window|set_title', { value: title });
}

export function closeCurrentWindow(): Promise<unknown> {
  return bridge().invoke('plugin:window|close', {});
}
