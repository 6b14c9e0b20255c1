import { describe, expect, it } from 'vitest';
import { withBackupKey } from '../src/views/main/withBackupKey';

const NOT_CACHED = 'backupKeyNotCached::enter the backup key file passphrase once to cache its key securely';

// A command that needs the key: it refuses the listed passphrases with the
// given texts and records every call.
function command(refusals: Record<string, string>) {
  const calls: string[] = [];
  const run = async (passphrase: string) => {
    calls.push(passphrase);
    if (passphrase in refusals) throw new Error(refusals[passphrase]);
    return `report with ${passphrase || 'the cached key'}`;
  };
  return { calls, run };
}

describe('withBackupKey', () => {
  it.each([
    ['the cached key serves', {}, 'typed', { result: 'report with the cached key', passphrase: '' }, ['']],
    ['not cached: asks and calls again', { '': NOT_CACHED }, 'typed', { result: 'report with typed', passphrase: 'typed' }, ['', 'typed']],
    ['not cached and declined', { '': NOT_CACHED }, null, null, ['']],
    ['a passphrase of spaces is passed as typed', { '': NOT_CACHED }, '  ', { result: 'report with   ', passphrase: '  ' }, ['', '  ']],
  ])('%s', async (_name, refusals: Record<string, string>, typed: string | null, expected, calls) => {
    const c = command(refusals);
    let asked = 0;
    const answer = await withBackupKey(c.run, async () => {
      asked += 1;
      return typed;
    });
    expect(answer).toEqual(expected);
    expect(c.calls).toEqual(calls);
    expect(asked).toBe(calls.length > 1 || expected === null ? 1 : 0);
  });

  it.each([
    ['another failure of the first call is not a reason to ask', { '': 'notAuthorized::sign in again' }, 'notAuthorized::sign in again', 0],
    ['a wrong passphrase is the caller’s', { '': NOT_CACHED, typed: 'wrongPassphrase::passphrase is incorrect' }, 'wrongPassphrase::passphrase is incorrect', 1],
    ['still not cached after typing is not asked again', { '': NOT_CACHED, typed: NOT_CACHED }, NOT_CACHED, 1],
  ])('%s', async (_name, refusals: Record<string, string>, failure, asks) => {
    const c = command(refusals);
    let asked = 0;
    await expect(withBackupKey(c.run, async () => {
      asked += 1;
      return 'typed';
    })).rejects.toThrow(failure);
    expect(asked).toBe(asks);
  });
});
