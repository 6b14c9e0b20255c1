// Runs in the page before its scripts, as the shell's initialisation script
// would. It records every call and answers from window.__answers.
(() => {
  const callbacks = new Map();
  const listeners = [];
  let next = 0;
  window.__calls = [];
  // Calls not answered yet: a test waits for none before it checks what did not happen.
  window.__pending = 0;
  window.__answers = window.__answers || {};
  window.__emit = (event, payload) => {
    for (const l of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, payload });
  };
  const answerOf = (command, args) => {
    const answer = window.__answers[command];
    // A function answers from the arguments (a test may also make it wait or fail).
    if (typeof answer === 'function') return Promise.resolve().then(() => answer(args));
    if (answer && typeof answer === 'object' && 'reject' in answer) return Promise.reject(answer.reject);
    return Promise.resolve(answer === undefined ? null : answer);
  };
  window.__CORVANE_INTERNALS__ = {
    invoke(command, args = {}) {
      window.__calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      if (command === 'plugin:event|listen') {
        listeners.push({ event: args.event, handler: args.handler });
        return Promise.resolve(listeners.length);
      }
      window.__pending++;
      const done = () => window.__pending--;
      const answer = answerOf(command, args);
      answer.then(done, done);
      return answer;
    },
    transformCallback(callback) {
      callbacks.set(++next, callback);
      return next;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
})();
