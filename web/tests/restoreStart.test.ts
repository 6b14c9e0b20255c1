import { describe, expect, it, vi } from 'vitest';

const fake = await vi.hoisted(async () => {
  const { installFakeBridge } = await import('./fakeBridge');
  window.localStorage.clear();
  return installFakeBridge();
});

import type { Notice } from '../src/notices/describeError';
import { beginRestore, followRestore } from '../src/views/main/restoreSequence';

describe('the start-up restore begun before the window draws', () => {
  it('runs once, and hands the notices raised before the window follows it to the window', async () => {
    fake.answers.get_history_deletion_warnings = () => ['historyDeleteRecoveryRequired::first folder'];
    fake.answers.get_open_projects = () => ['/p/One', '/p/Two'];
    fake.answers.register_project = (a) => {
      if (a.path === '/p/One') throw 'historyDeleteRecoveryRequired::second folder';
      return { name: 'Two', path: a.path, newly_initialized: false };
    };
    fake.answers.get_active_project = () => '/p/Two';

    const begun = beginRestore();
    // Every notice is raised before the window mounts.
    await begun;
    const seen: Notice[] = [];
    const outcome = await followRestore((n) => seen.push(n));

    expect(outcome).toEqual({ projects: [{ name: 'Two', path: '/p/Two', newly_initialized: false }], active: '/p/Two' });
    expect(seen.map((n) => n.level)).toEqual(['warning', 'warning']);
    const later: Notice[] = [];
    await followRestore((n) => later.push(n));
    expect(later).toEqual([]);
    expect(fake.calls.filter((c) => c.command === 'get_open_projects')).toHaveLength(1);
  });
});

describe('the first calls sent as the page starts', () => {
  const flush = async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  };
  const READS = ['get_history_deletion_warnings', 'get_open_projects', 'get_active_project'];
  // The restore's own calls, in the order sent (a project's reads and the log lines left out).
  const sent = () =>
    fake.calls
      .filter((c) => READS.includes(c.command) || c.command === 'register_project')
      .map((c) => (c.command === 'register_project' ? `register ${String(c.args.path)}` : c.command));

  // Each case: the stored folders (or a failing read), the shell's answer to
  // a registration, then the calls made and the restore's outcome.
  it.each([
    {
      name: 'two folders: the first registered early, the second by the restore',
      paths: () => ['/p/One', '/p/Two'],
      register: (path: string) => ({ name: path.slice(3), path, newly_initialized: false }),
      early: [...READS, 'register /p/One'],
      all: [...READS, 'register /p/One', 'register /p/Two'],
      outcome: { projects: ['/p/One', '/p/Two'], active: '/p/Two' },
    },
    {
      name: 'no folder: nothing registered',
      paths: () => [],
      register: () => null,
      early: READS,
      all: READS,
      outcome: { projects: [], active: null },
    },
    {
      name: 'a missing engine on the early registration still ends the restore there',
      paths: () => ['/p/One', '/p/Two'],
      register: () => {
        throw 'zarnNotFound::no engine';
      },
      early: [...READS, 'register /p/One'],
      all: [...READS, 'register /p/One'],
      outcome: { projects: [], active: null },
    },
  ])('$name', async ({ paths, register, early, all, outcome }) => {
    fake.calls.length = 0;
    fake.answers = {
      get_history_deletion_warnings: () => [],
      get_open_projects: paths,
      get_active_project: () => '/p/Two',
      register_project: (a) => register(String(a.path)),
    };
    vi.resetModules();
    const { sendFirstCalls } = await import('../src/commands/firstCalls');
    const { beginRestore } = await import('../src/views/main/restoreSequence');

    sendFirstCalls({ view: 'main' });
    await flush();
    expect(sent()).toEqual(early);
    const restored = await beginRestore();
    expect(sent()).toEqual(all);
    expect({ projects: restored.projects.map((p) => p.path), active: restored.active }).toEqual(outcome);
    // An answer serves the restore only: a later read asks the shell again.
    const commands = await import('../src/commands');
    await commands.getOpenProjects();
    expect(sent().filter((c) => c === 'get_open_projects')).toHaveLength(2);
  });

  it('ends the restore with a failed read as when the restore sent it, registering nothing', async () => {
    fake.calls.length = 0;
    fake.answers = {
      get_history_deletion_warnings: () => [],
      get_open_projects: () => {
        throw 'storageFailed::unreadable';
      },
    };
    vi.resetModules();
    const { sendFirstCalls } = await import('../src/commands/firstCalls');
    const { beginRestore } = await import('../src/views/main/restoreSequence');
    sendFirstCalls({ view: 'main' });
    await flush();
    await expect(beginRestore()).rejects.toBe('storageFailed::unreadable');
    expect(sent()).toEqual(READS);
  });

  it('sends nothing for a window other than the main one', async () => {
    fake.calls.length = 0;
    vi.resetModules();
    const { sendFirstCalls } = await import('../src/commands/firstCalls');
    sendFirstCalls({ view: 'settings', tab: null });
    await flush();
    expect(fake.calls).toEqual([]);
  });
});
