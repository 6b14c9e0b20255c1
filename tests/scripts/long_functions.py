#!/usr/bin/env python3
"""Lists the C and C++ functions and lambdas longer than a limit (80 lines).

Usage: long_functions.py [--limit N] ROOT...
Exits 1 when one is found. A function that is long on purpose (a scanner, a
state machine) says so in the comment right above it ("... on purpose ...")
and is not listed. Braces are counted with comments, strings and character
literals taken out; a brace block counts as a function when what stands
before it ends like a signature, and as a lambda when it ends like a lambda's
introducer, at any depth.
"""
import os
import re
import sys

SOURCE_SUFFIXES = ('.cpp', '.hpp', '.cc', '.h', '.c')
TRANSPARENT = re.compile(r'\b(namespace|struct|class|enum|union)\b[^;()=]*$|extern\s*""\s*$')
CONTROL = re.compile(r'^(if|for|while|switch|catch|do|else|try|return|case)\b')
SIGNATURE_END = re.compile(
    r'\)\s*(const|volatile|noexcept(\s*\([^()]*\))?|override|final|mutable|&&?|->\s*[^;{}=]+?|requires\s+[^;{}]+?|\s)*$')
CONSTRUCTOR_INIT = re.compile(r'\)\s*(noexcept\s*)?:\s*[\w:]+\s*[({].*[)}]\s*$', re.S)
LAMBDA_END = re.compile(
    r'\[[^\[\]]*\]\s*(<[^<>]*>\s*)?(\((?:[^()]|\([^()]*\))*\)\s*)?'
    r'(mutable|constexpr|static|noexcept|->\s*[\w:<>,\s*&]+?|\s)*$')
MARKER = re.compile(r'on purpose', re.I)


def strip(src):
    """The source with comments and literals blanked out, its lines kept."""
    out = []
    i, n = 0, len(src)
    while i < n:
        if src.startswith('//', i):
            j = src.find('\n', i)
            i = n if j < 0 else j
            continue
        if src.startswith('/*', i):
            j = src.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append('\n' * src.count('\n', i, j))
            i = j
            continue
        raw = re.match(r'R"([^(\s]{0,16})\(', src[i:i + 20])
        if raw and not (i > 0 and (src[i - 1].isalnum() or src[i - 1] == '_')):
            end = ')' + raw.group(1) + '"'
            j = src.find(end, i)
            j = n if j < 0 else j + len(end)
            out.append('""' + '\n' * src.count('\n', i, j))
            i = j
            continue
        c = src[i]
        # A digit separator (1'000) is no character literal.
        if c == '"' or (c == "'" and not (i > 0 and src[i - 1].isalnum())):
            j = i + 1
            while j < n and src[j] != c and src[j] != '\n':
                j += 2 if src[j] == '\\' else 1
            out.append(c + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return ''.join(out)


def marked(lines, first):
    """Whether the comment right above line `first` (1-based) says why."""
    k = first - 2
    text = []
    while k >= 0 and lines[k].strip().startswith(('//', '/*', '*')):
        text.append(lines[k])
        k -= 1
    return bool(MARKER.search(' '.join(text)))


def long_blocks(path, limit):
    original = open(path, encoding='utf-8', errors='replace').read()
    lines = original.split('\n')
    s = strip(original)
    found = []
    # Each open block: kind ('t' transparent, 'f' function, 'l' lambda, 'b' other), first line.
    stack = []
    head = []          # what stands before the next brace, inner plain blocks folded to "{}"
    head_line = None   # the line the head starts on
    line = 1
    folded = 0         # depth of plain blocks being folded into the head
    for c in s:
        if c == '\n':
            line += 1
        in_function = any(k in 'fl' for k, _ in stack)
        if folded:
            if c == '{':
                folded += 1
            elif c == '}':
                folded -= 1
                if not folded:
                    head.append('{}')
            continue
        if c == '{':
            text = ' '.join(''.join(head).split())
            start = head_line or line
            if LAMBDA_END.search(text) and not TRANSPARENT.search(text):
                kind = 'l'
            elif in_function:
                kind = 'b'
            elif TRANSPARENT.search(text):
                kind = 't'
            elif not CONTROL.match(text) and (SIGNATURE_END.search(text) or CONSTRUCTOR_INIT.search(text)):
                kind = 'f'
            else:
                # An initializer outside a function: folded into the head, so
                # that a constructor's braced member initializers still lead
                # to its body.
                folded = 1
                continue
            stack.append((kind, start))
            head, head_line = [], None
            continue
        if c == '}':
            if stack:
                kind, first = stack.pop()
                length = line - first + 1
                if kind in 'fl' and length > limit and not marked(lines, first):
                    found.append((length, path, first, 'lambda' if kind == 'l' else 'function'))
            head, head_line = [], None
            continue
        if c == ';':
            head, head_line = [], None
            continue
        if not c.isspace() and head_line is None:
            head_line = line
        head.append(c)
    return found


def main(argv):
    limit = 80
    if len(argv) >= 2 and argv[0] == '--limit':
        limit = int(argv[1])
        argv = argv[2:]
    found = []
    for root in argv:
        if os.path.isfile(root):
            found += long_blocks(root, limit)
        for folder, _, files in os.walk(root):
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    found += long_blocks(os.path.join(folder, name), limit)
    for length, path, first, kind in sorted(found, key=lambda f: (f[1], f[2])):
        print(f'{path}:{first}: {kind} of {length} lines (over {limit}, no comment says why)')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
