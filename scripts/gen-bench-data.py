#!/usr/bin/env python3
"""Writes benchmark input to standard output.

  gen-bench-data.py xml MB    a source document of about MB megabytes: 10 columns,
                              short values, some entities and CDATA
  gen-bench-data.py xml-rows-first MB
                              the same with the rows before the column lists
  gen-bench-data.py rows MB   an export request body of about MB megabytes: the
                              column list, then one JSON array per row
"""
import sys

kind, mb = sys.argv[1], int(sys.argv[2])
target = mb * 1_000_000
out = sys.stdout
written = 0

if kind in ("xml", "xml-rows-first"):
    lists = "<columns>" + "".join(
        f"<item>col{i}</item>" for i in range(10)) + "</columns>\n<data_types><item>x</item></data_types>\n<field_types>" + "".join(
        f"<item>{t}</item>" for t in ["integer", "varchar"] * 5) + "</field_types>\n"
    rows_first = kind == "xml-rows-first"
    head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dataset>\n" + ("" if rows_first else lists) + "<items>\n"
    out.write(head)
    written += len(head)
    n = 0
    while written < target:
        chunk = []
        for _ in range(1000):
            fields = [str(n), f"name {n}", "a &amp; b", "<![CDATA[x<y]]>", str(n * 7 % 1000), "value", "12.5", "true", "2024-01-01", "z"]
            chunk.append("<item>" + "".join(f"<field>{f}</field>" for f in fields) + "</item>\n")
            n += 1
        s = "".join(chunk)
        out.write(s)
        written += len(s)
    out.write("</items>\n" + (lists if rows_first else "") + "</dataset>\n")
elif kind == "rows":
    cols = "[" + ",".join(f'{{"name":"c{i}","column_type":"{"int" if i % 2 == 0 else "string"}"}}' for i in range(10)) + "]\n"
    out.write(cols)
    written += len(cols)
    n = 0
    while written < target:
        chunk = []
        for _ in range(1000):
            chunk.append(f'[{n},"name {n}",{n * 0.5},"text",true,"a<b",{n % 97},"x y z",null,"end"]\n')
            n += 1
        s = "".join(chunk)
        out.write(s)
        written += len(s)
else:
    sys.exit(__doc__)
