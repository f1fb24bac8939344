#!/usr/bin/python3
"""Prints the JSON document in the file named by argv[1] as the service's
side writes it: compact, keys sorted, UTF-8 text unescaped."""
import json
import sys

with open(sys.argv[1], encoding="utf-8") as f:
    doc = json.load(f)
sys.stdout.write(json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
