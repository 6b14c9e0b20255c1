// A recording stand-in for the shell bridge, installed before the page's
// modules load so that they see themselves inside the shell.
export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export interface FakeBridge {
  calls: Call[];
  answers: Record<string, (args: Record<string, unknown>) => unknown>;
  emit(event: string, payload: unknown): void;
}

export function installFakeBridge(): FakeBridge {
  const callbacks = new Map<number, (message: unknown) => void>();
  const listeners: { event: string; handler: number }[] = [];
  let next = 0;
  const fake: FakeBridge = {
    calls: [],
    answers: {},
    emit(event, payload) {
      for (const l of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, payload });
    },
  };
  (window as unknown as Record<string, unknown>).__CORVANE_INTERNALS__ = {
    invoke(command: string, args: Record<string, unknown> = {}) {
      fake.calls.push({ command, args });
      if (command === 'plugin:event|listen') listeners.push({ event: String(args.event), handler: Number(args.handler) });
      const answer = fake.answers[command];
      return Promise.resolve().then(() => (answer ? answer(args) : null));
    },
    transformCallback(callback: (message: unknown) => void) {
      callbacks.set(++next, callback);
      return next;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
  };
  return fake;
}
