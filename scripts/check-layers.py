#!/usr/bin/env python3
"""Fails (status 1) when a library's sources or tests include a header of a library
it may not use (UNITS, lowest first), or the downloader includes Installer/."""
import os, re, sys

UNITS = [  # folder or file -> what it may use directly (transitively closed below)
    ('Shared/ProgressBeacon', []),
    ('Installer/Source/ScriptLanguage', []),
    ('Installer/Source/Engine', ['Installer/Source/ScriptLanguage']),
    ('Installer/Source/Repack', ['Installer/Source/Engine']),
    ('Installer/Source/FileOperations', ['Installer/Source/Repack']),
    ('Installer/Source/PatchScript', ['Installer/Source/FileOperations']),
    ('Installer/Source/Application', ['Installer/Source/PatchScript', 'Shared/ProgressBeacon']),
    ('Installer/Source/Console', ['Installer/Source/Application']),
    ('Installer/Source/Gtk/Controls', ['Installer/Source/Application']),
    ('Installer/Source/Gtk', ['Installer/Source/Gtk/Controls']),
    ('Installer/Source/Console/ConsoleMain.cpp', ['Installer/Source/Console', 'Installer/Source/Gtk']),
]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

def unit_of(path):
    hits = [n for n, _ in UNITS if path == n or path.startswith(n + '/')]
    return max(hits, key=len) if hits else None

def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
    order = [n for n, _ in UNITS]
    allowed = {}
    for name, uses in UNITS:
        if any(order.index(u) >= order.index(name) for u in uses):
            sys.exit(f'check-layers: {name} may only use units listed before it')
        allowed[name] = {name}.union(*(allowed[u] for u in uses))
    problems = []
    for top in ('Installer/Source', 'Shared/ProgressBeacon', 'Downloader/Source'):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for f in sorted(x for x in files if x.endswith(('.h', '.cpp', '.c'))):
                path = os.path.relpath(os.path.join(folder, f), root)
                own = None if top == 'Downloader/Source' else unit_of(path)
                if top != 'Downloader/Source' and own is None:
                    problems.append(f'{path}: in no library of the table')
                    continue
                for number, line in enumerate(open(os.path.join(folder, f), errors='replace'), 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    header, target = m.group(1), unit_of(m.group(1))
                    if own is None and header.startswith('Installer/'):
                        problems.append(f'{path}:{number}: the downloader includes {header}')
                    elif own and target and target not in allowed[own]:
                        problems.append(f'{path}:{number}: {own} may not include {header}')
    print('\n'.join(problems + [f'check-layers: {len(problems)} problem(s)']))
    return 1 if problems else 0

if __name__ == '__main__':
    sys.exit(main())
