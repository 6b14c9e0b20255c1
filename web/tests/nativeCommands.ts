// Reads the native side's command table and, for each registered command
// body, the argument keys it reads, straight from the C++ sources. Anything
// the reader cannot follow (a key that is not a literal, a call object handed
// to a function of another file) throws, so a new way of reading arguments
// fails the test instead of hiding keys from it.
import { readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

export const NATIVE_ROOT = resolve(__dirname, '../../src');

export interface NativeCommand {
  file: string;
  required: Set<string>;
  optional: Set<string>;
}

/** Comments become blanks; string literals stay, so keys and names survive. */
export function stripComments(source: string): string {
  let out = '';
  let i = 0;
  while (i < source.length) {
    const two = source.slice(i, i + 2);
    if (two === '//') {
      while (i < source.length && source[i] !== '\n') i++;
    } else if (two === '/*') {
      const end = source.indexOf('*/', i + 2);
      i = end < 0 ? source.length : end + 2;
      out += ' ';
    } else if (source[i] === '"' || source[i] === "'") {
      const quote = source[i];
      let j = i + 1;
      while (j < source.length && source[j] !== quote) j += source[j] === '\\' ? 2 : 1;
      out += source.slice(i, j + 1);
      i = j + 1;
    } else {
      out += source[i++];
    }
  }
  return out;
}

function matching(text: string, open: number, opener: string, closer: string): number {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === opener) depth++;
    else if (text[i] === closer && --depth === 0) return i;
  }
  throw new Error(`unbalanced ${opener} at ${open}`);
}

/** The comma-separated arguments of a call whose "(" is at `open`, trimmed. */
function callArguments(text: string, open: number): string[] {
  const inner = text.slice(open + 1, matching(text, open, '(', ')'));
  const parts: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < inner.length; i++) {
    const c = inner[i];
    if ('(<{['.includes(c)) depth++;
    else if (')>}]'.includes(c)) depth--;
    else if (c === ',' && depth === 0) {
      parts.push(inner.slice(start, i).trim());
      start = i + 1;
    }
  }
  parts.push(inner.slice(start).trim());
  return parts.filter((p) => p !== '');
}

const literal = (text: string): string | null => /^"(\w+)"$/.exec(text)?.[1] ?? null;

interface Read {
  key: string | { parameter: number };
  required: boolean;
}

interface Function {
  name: string;
  parameters: string[];
  callName: string;
  body: string;
}

/** Every function of a file that takes a `const CommandCall&`. */
function commandFunctions(text: string, file: string): Map<string, Function> {
  const found = new Map<string, Function>();
  const head = /\b(\w+)\s*\(([^()]*\bconst CommandCall&[^()]*)\)\s*(?:const\s*)?\{/g;
  for (let m; (m = head.exec(text)); ) {
    const parameters = m[2].split(',').map((p) => /(\w+)\s*$/.exec(p.trim())?.[1] ?? '');
    const at = parameters.findIndex((_, i) => m![2].split(',')[i].includes('CommandCall&'));
    const open = m.index + m[0].length - 1;
    const body = text.slice(open, matching(text, open, '{', '}') + 1);
    // An unnamed CommandCall parameter reads nothing.
    const callName = /CommandCall&\s*$/.test(m[2].split(',')[at].trim()) ? '' : parameters[at];
    if (found.has(m[1])) throw new Error(`${file}: ${m[1]} is overloaded; the reader cannot tell which is called`);
    found.set(m[1], { name: m[1], parameters, callName, body });
  }
  return found;
}

function readsOf(fn: Function, all: Map<string, Function>, file: string, seen: Set<string>): Read[] {
  if (!fn.callName || seen.has(fn.name)) return [];
  seen.add(fn.name);
  const reads: Read[] = [];
  const uses = new RegExp(`\\b${fn.callName}\\b`, 'g');
  for (let m; (m = uses.exec(fn.body)); ) {
    const after = fn.body.slice(m.index + fn.callName.length);
    const member = /^\s*\.\s*(\w+)/.exec(after);
    if (member) {
      if (member[1] === 'args') throw new Error(`${file}: ${fn.name} reads its arguments as a whole; the reader cannot name the keys`);
      if (member[1] !== 'arg' && member[1] !== 'optional_arg') continue;
      let open = m.index + fn.callName.length + member[0].length;
      while (/\s/.test(fn.body[open])) open++;
      if (fn.body[open] === '<') open = matching(fn.body, open, '<', '>') + 1;
      while (/\s/.test(fn.body[open])) open++;
      const [keyText] = callArguments(fn.body, open);
      const key = literal(keyText);
      const parameter = fn.parameters.indexOf(keyText);
      if (key === null && parameter < 0) throw new Error(`${file}: ${fn.name} reads a key the reader cannot name: ${keyText}`);
      reads.push({ key: key ?? { parameter }, required: member[1] === 'arg' });
      continue;
    }
    // The call object handed on: to a function of this file, whose reads are
    // this function's, with the literals it is given for keys.
    const before = fn.body.slice(0, m.index);
    const callee = /\b(\w+)\s*\(\s*(?:[^()]*,\s*)?$/.exec(before);
    if (/^\s*[,)]/.test(after) && callee) {
      const target = all.get(callee[1]);
      if (!target) throw new Error(`${file}: ${fn.name} hands its call to ${callee[1]}, which is not in this file`);
      const args = callArguments(fn.body, before.lastIndexOf('('));
      for (const read of readsOf(target, all, file, new Set(seen))) {
        if (typeof read.key === 'string') reads.push(read);
        else {
          const given = args[read.key.parameter];
          const key = literal(given ?? '');
          const parameter = fn.parameters.indexOf(given ?? '');
          if (key === null && parameter < 0) throw new Error(`${file}: ${fn.name} passes ${callee[1]} a key the reader cannot name: ${given}`);
          reads.push({ key: key ?? { parameter }, required: read.required });
        }
      }
      continue;
    }
    throw new Error(`${file}: ${fn.name} uses its call in a way the reader cannot follow: ${fn.body.slice(m.index, m.index + 40)}`);
  }
  return reads;
}

/** Registered command name → the keys its body reads. */
export function nativeCommands(root = NATIVE_ROOT): Map<string, NativeCommand> {
  const commands = new Map<string, NativeCommand>();
  const dir = join(root, 'commands');
  for (const file of readdirSync(dir).filter((f) => f.endsWith('.cpp')).sort()) {
    const text = stripComments(readFileSync(join(dir, file), 'utf8'));
    const registration = /CommandRegistration\s+\w+\s*\{\{([\s\S]*?)\}\};/.exec(text);
    if (!registration) continue;
    const functions = commandFunctions(text, file);
    for (const pair of registration[1].matchAll(/\{\s*"(\w+)"\s*,\s*(\w+)\s*\}/g)) {
      const [, name, body] = pair;
      const fn = functions.get(body);
      if (!fn) throw new Error(`${file}: the body of ${name}, ${body}, is not a function of this file`);
      const command: NativeCommand = { file, required: new Set(), optional: new Set() };
      for (const read of readsOf(fn, functions, file, new Set())) {
        if (typeof read.key !== 'string') throw new Error(`${file}: ${body} reads a key given by a parameter`);
        (read.required ? command.required : command.optional).add(read.key);
      }
      // A key read as required on one path is still one the page must send.
      for (const key of command.required) command.optional.delete(key);
      if (commands.has(name)) throw new Error(`${name} is registered twice`);
      commands.set(name, command);
    }
  }
  return commands;
}

const tableText = (root: string) => stripComments(readFileSync(join(root, 'core/command_table.cpp'), 'utf8'));

/** The names of the fixed table the dispatcher accepts. */
export function commandTable(root = NATIVE_ROOT): string[] {
  return [...tableText(root).matchAll(/\{\s*"(\w+)"\s*,\s*(?:Sync|Async)\s*\}/g)].map((m) => m[1]);
}

/** The dispatcher's table of arguments that are not one text: [command, key]. */
export function typedArguments(root = NATIVE_ROOT): [string, string][] {
  return [...tableText(root).matchAll(/\{\s*"(\w+)"\s*,\s*"(\w+)"\s*,\s*\w+\s*\}/g)].map((m) => [m[1], m[2]]);
}
