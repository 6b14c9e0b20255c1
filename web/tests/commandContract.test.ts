// The page and the native side agree on every command name and argument key:
// the page's table (held to the page's own functions by the shell tests) is
// checked here against the names the dispatcher accepts and the keys each
// native body reads, so a rename on either side fails.
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { commandTable, nativeCommands, stripComments, typedArguments } from './nativeCommands';
import { TABLE } from './pageCommands';

// Sent with every call by the invoke layer; read only by the commands that
// record a save point or backup in the user's language.
const ENVELOPE_KEYS = ['recordingLocale'];

describe('page commands against the native command table', () => {
  const native = nativeCommands();
  const table = new Set(commandTable());

  it('reads a plausible table, so an unreadable source cannot pass as empty', () => {
    expect(table.size).toBeGreaterThan(100);
    expect(native.size).toBe(table.size);
    expect([...native.keys()].filter((name) => !table.has(name))).toEqual([]);
  });

  it.each(TABLE)('%s: %s is in the table, and its body reads every key sent and needs no other', (_fn, command, _args, keys) => {
    expect(table.has(command)).toBe(true);
    const body = native.get(command);
    expect(body).toBeDefined();
    const read = new Set([...body!.required, ...body!.optional]);
    expect(keys.filter((key) => !read.has(key))).toEqual([]);
    expect([...body!.required].filter((key) => !keys.includes(key))).toEqual([]);
  });

  it('names in the dispatcher\'s typed arguments only keys the body reads', () => {
    const typed = typedArguments();
    expect(typed.length).toBeGreaterThan(0);
    const stale = typed.filter(([command, key]) => {
      const body = native.get(command);
      return !body || !(body.required.has(key) || body.optional.has(key));
    });
    expect(stale).toEqual([]);
  });

  it('sends the envelope keys to commands that read them', () => {
    for (const key of ENVELOPE_KEYS) expect([...native.values()].some((c) => c.optional.has(key))).toBe(true);
    // No page table entry names one itself: the invoke layer adds it.
    expect(TABLE.filter(([, , , keys]) => keys.some((k) => ENVELOPE_KEYS.includes(k)))).toEqual([]);
  });
});

describe('the native source reader', () => {
  let root = '';
  afterEach(() => rmSync(root, { recursive: true, force: true }));

  function tree(body: string): string {
    root = mkdtempSync(join(tmpdir(), 'native-commands-'));
    mkdirSync(join(root, 'commands'));
    mkdirSync(join(root, 'core'));
    writeFileSync(join(root, 'commands', 'one.cpp'), body);
    writeFileSync(join(root, 'core', 'command_table.cpp'), '{"one", Sync},\n{"one", "count", U32},\n');
    return root;
  }

  const registered = (functions: string) => `${functions}\nconst CommandRegistration registration{{\n  {"one", one_command},\n}};\n`;

  it('follows direct reads, helpers of the file and keys they are given', () => {
    const source = registered(`
ErrorOr<Id> id_arg(const CommandCall& call, std::string_view key) { return Id::parse(TRY(call.arg<std::string>(key))); }
ErrorOr<Target> target(const CommandCall& call) { return find(TRY(call.optional_arg<std::vector<std::string>>("pluginName"))); }
// call.arg<std::string>("commented") is no read
ErrorOr<json> one_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto left = TRY(id_arg(call, "left"));
  auto t = TRY(target(call));
  auto url = "https://example/x";
  auto again = TRY(call.optional_arg<std::string>("projectPath"));
  return json(nullptr);
}`);
    const one = nativeCommands(tree(source)).get('one')!;
    expect([...one.required].sort()).toEqual(['left', 'projectPath']);
    expect([...one.optional]).toEqual(['pluginName']);
    expect(typedArguments(root)).toEqual([['one', 'count']]);
    expect(commandTable(root)).toEqual(['one']);
  });

  it.each([
    ['a key it cannot name', 'ErrorOr<json> one_command(const CommandCall& call) { return json(TRY(call.arg<std::string>(name))); }', 'cannot name'],
    ['a call handed to another file', 'ErrorOr<json> one_command(const CommandCall& call) { return elsewhere(call); }', 'not in this file'],
    ['arguments read whole', 'ErrorOr<json> one_command(const CommandCall& call) { return call.args(); }', 'as a whole'],
    ['a call captured by a lambda', 'ErrorOr<json> one_command(const CommandCall& call) { auto f = [&call] { return 1; }; return f(); }', 'cannot follow'],
    ['a body outside the file', '', 'not a function of this file'],
  ])('refuses %s instead of missing keys', (_case, functions, message) => {
    expect(() => nativeCommands(tree(registered(functions)))).toThrow(message);
  });

  it('blanks comments but keeps string literals that look like them', () => {
    expect(stripComments('a("//x") // b\n/* c */d').replace(/\s+/g, ' ')).toBe('a("//x") d');
  });
});
