#!/usr/bin/env python3
"""Fails when a quoted include forms a cycle between modules or between folders of src/.

A module is a header together with its source (chain/records.h + chain/records.cpp); a folder is
the directory a file sits in (protocols/vuk is its own folder). Only includes that name a file
of the tree count. Usage: check_includes.py [SRC_DIR]
"""
import os
import re
import sys

# Edges that may point upward for now, as "from -> to" (module or folder names). Keep it empty.
ALLOWED = set()

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SUFFIXES = ('.h', '.hpp', '.cpp', '.cc')


def scan(src):
    files = {}
    for root, _, names in os.walk(src):
        for name in names:
            if name.endswith(SUFFIXES):
                path = os.path.join(root, name)
                files[os.path.relpath(path, src).replace(os.sep, '/')] = path
    edges = {}
    for rel, path in sorted(files.items()):
        with open(path, encoding='utf-8', errors='replace') as f:
            text = f.read()
        module = os.path.splitext(rel)[0]
        for target in INCLUDE.findall(text):
            if target not in files:
                target = os.path.normpath(os.path.join(os.path.dirname(rel), target))
                if target not in files:
                    continue  # a system or generated header
            included = os.path.splitext(target)[0]
            if included != module:
                edges.setdefault(module, {}).setdefault(included, rel)
    return edges


def folder(module):
    return os.path.dirname(module) or '.'


def folder_edges(edges):
    out = {}
    for a, targets in edges.items():
        for b, where in targets.items():
            fa, fb = folder(a), folder(b)
            if fa != fb:
                out.setdefault(fa, {}).setdefault(fb, f'{where} includes {b}')
    return out


def cycles(edges):
    """Strongly connected components with more than one node (Tarjan, iterative)."""
    nodes = set(edges) | {b for t in edges.values() for b in t}
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, {}))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if f'{node} -> {nxt}' in ALLOWED:
                    continue
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, {})))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    component.append(top)
                    if top == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def report(kind, edges, components):
    for component in components:
        members = set(component)
        print(f'include cycle between {kind}: {" , ".join(component)}')
        for a in component:
            for b, where in sorted(edges.get(a, {}).items()):
                if b in members and f'{a} -> {b}' not in ALLOWED:
                    print(f'  {a} -> {b}  ({where})')


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', 'src')
    edges = scan(src)
    by_folder = folder_edges(edges)
    module_cycles = cycles(edges)
    folder_cycles = cycles(by_folder)
    report('modules', edges, module_cycles)
    report('folders', by_folder, folder_cycles)
    if module_cycles or folder_cycles:
        print(f'{len(module_cycles)} module cycle(s), {len(folder_cycles)} folder cycle(s)')
        return 1
    print(f'includes: no cycle among {len(set(edges) | {b for t in edges.values() for b in t})} modules')
    return 0


if __name__ == '__main__':
    sys.exit(main())
