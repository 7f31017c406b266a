#!/usr/bin/env python3
"""The folders of src/, recognizer/ and native/ include each other one way:
no circle, however long, and nothing includes app/, the start-up at the top.

Reads every source's #include "folder/..." lines (and native/'s headers,
included by bare name); prints each circle with the files that close it.
Usage: include_layers_test.py <repository root>
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = ('.h', '.c', '.cpp', '.in')


def folders_of(root):
    folders = {d.name: d for d in sorted((root / 'src').iterdir()) if d.is_dir()}
    folders['recognizer'] = root / 'recognizer'
    folders['native'] = root / 'native'
    return folders


def include_graph(root):
    folders = folders_of(root)
    native_headers = {p.name for p in folders['native'].glob('*.h')}
    edges = {name: {} for name in folders}
    for name, folder in folders.items():
        for source in sorted(folder.rglob('*')):
            if source.suffix not in SOURCES:
                continue
            for included in INCLUDE.findall(source.read_text(errors='replace')):
                target = included.split('/')[0] if '/' in included else (
                    'native' if included in native_headers else None)
                if target in folders and target != name:
                    edges[name].setdefault(target, set()).add(str(source.relative_to(root)))
    return edges


def circles(edges):
    """The strongly connected groups of more than one folder (Tarjan)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in edges[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return groups


def main():
    edges = include_graph(pathlib.Path(sys.argv[1]))
    faults = []
    for group in circles(edges):
        faults.append('circle: ' + ' '.join(group))
        for a in group:
            for b in group:
                if b in edges[a]:
                    faults.append(f'  {a} -> {b}: ' + ', '.join(sorted(edges[a][b])))
    for name in sorted(edges):
        if 'app' in edges[name]:
            faults.append(f'{name} includes app/: ' + ', '.join(sorted(edges[name]['app'])))
    for name in sorted(edges):
        print(f'{name} -> ' + ' '.join(sorted(edges[name])))
    if faults:
        print('\n'.join(faults), file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
