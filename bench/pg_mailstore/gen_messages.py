#!/usr/bin/python3
"""Writes the IMAP benchmark's message mix (2-20 KB, the peers' generator, same seed) as
files DIR/<n>.eml, with the internal date as the file's mtime.

usage: gen_messages.py DIR [N]   (PEERS_DIR: where imap-bench.py lives, /work/shared/peers)
"""
import importlib.util
import os
import random
import sys

peers = os.environ.get("PEERS_DIR", "/work/shared/peers")
loader_source = importlib.util.spec_from_file_location("imap_bench", os.path.join(peers, "imap-bench.py"))
bench = importlib.util.module_from_spec(loader_source)
loader_source.loader.exec_module(bench)

out = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
os.makedirs(out, exist_ok=True)
rng = random.Random(1)
for i in range(n):
    msg, date, _, _ = bench.make_message(rng, i, "u7@bench.test")
    path = os.path.join(out, "%d.eml" % i)
    with open(path, "wb") as f:
        f.write(msg if isinstance(msg, bytes) else msg.encode())
    os.utime(path, (date, date))
