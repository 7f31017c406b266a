"""What the fixture generators share: the list file that names the fixtures a
build needs, the folder they are written into with its index.tsv (read by
fixture_index.cpp), and the command line that writes one fixture or a list.

List lines read "<first> <second> <phrase>"; blank lines and lines starting
with # are skipped."""

import os
import sys


def read_list(path, valid, expected):
    """The list's entries as (first, second, phrase) tuples; a line that is
    not three fields, or that `valid` refuses, ends the run naming the line
    and `expected`, the line's form."""
    entries = []
    with open(path, encoding="utf-8") as listing:
        for number, line in enumerate(listing, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            fields = line.split(None, 2)
            if len(fields) != 3 or not valid(fields):
                sys.exit("%s:%d: expected '%s'" % (path, number, expected))
            entries.append(tuple(fields))
    return entries


def write_listed(entries, out_dir, write_entry):
    """Writes every entry through write_entry(number, entry), which returns
    the name it wrote, then index.tsv: the entry's fields and that name per
    line, tab-separated. The index comes last and whole, so a reader that
    finds it finds every fixture it names."""
    os.makedirs(out_dir, exist_ok=True)
    index_path = os.path.join(out_dir, "index.tsv")
    if os.path.exists(index_path):
        os.remove(index_path)
    rows = []
    for number, entry in enumerate(entries):
        name = write_entry(number, entry)
        rows.append("\t".join(entry + (name,)))
    with open(index_path + ".tmp", "w", encoding="utf-8") as index:
        index.write("\n".join(rows) + "\n")
    os.replace(index_path + ".tmp", index_path)


def run(parser, write_one, write_list):
    """Adds OUT, --manifest and --out-dir to `parser`, then calls
    write_one(args) for OUT or write_list(args) for --manifest."""
    parser.add_argument("out", nargs="?")
    parser.add_argument("--manifest")
    parser.add_argument("--out-dir")
    args = parser.parse_args()
    if args.manifest:
        if not args.out_dir:
            parser.error("--manifest needs --out-dir")
        write_list(args)
    elif args.out:
        write_one(args)
    else:
        parser.error("give OUT or --manifest")
