/**
 * One refresh loop per project view. Calls while a pass runs only ask for one
 * more pass, and every caller's wait ends after the last pass.
 */
export function createRefreshLoop(pass: () => Promise<void>): () => Promise<void> {
  let wanted = false;
  let running: Promise<void> | null = null;
  return () => {
    wanted = true;
    if (running) return running;
    running = (async () => {
      try {
        while (wanted) {
          wanted = false;
          await pass();
        }
      } finally {
        running = null;
      }
    })();
    return running;
  };
}
